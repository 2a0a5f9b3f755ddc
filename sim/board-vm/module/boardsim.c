// SPDX-License-Identifier: GPL-2.0
/*
 * boardsim: what the board's vendor kernel adds on top of the flash chip,
 * for the emulated board.
 *
 * - Partitions at the board's real offsets and device numbers. nandsim only
 *   cuts contiguous partitions from offset 0, so its own are replaced: the
 *   list in "parts" is added in order, partition i becoming /dev/mtd<i>.
 * - The read-only proc files board_type, uboot_rev and env, each served from
 *   the file of that name in "board_dir" (absent there: absent here).
 * - /proc/rmc/test, which takes the reboot byte and records what it got.
 * - /dev/hal_misc, whose request 0x40D02 looks a partition up by name.
 */
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kernel_read_file.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define BOARDSIM_MAX_PARTS 32
#define BOARDSIM_NAME_LEN 32
#define BOARDSIM_FILE_MAX 65536
#define HAL_GET_PART_INDEX 0x40D02
#define HAL_PART_NAME_LEN 36
#define HAL_DEV_NAME_LEN 64

static char *parts = "";
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "name@offset+size,... in device-number order");

static char *board_dir = "/board";
module_param(board_dir, charp, 0444);
MODULE_PARM_DESC(board_dir, "directory holding board_type, uboot_rev and env");

/* What was written to /proc/rmc/test, for the harness (newest last). */
static char rmc_record[64];
module_param_string(rmc_record, rmc_record, sizeof(rmc_record), 0444);

struct boardsim_part {
	char name[BOARDSIM_NAME_LEN];
	u64 offset;
	u64 size;
	int index;
};

static struct boardsim_part bs_parts[BOARDSIM_MAX_PARTS];
static int bs_nparts;
static DEFINE_SPINLOCK(bs_rmc_lock);

struct boardsim_file {
	const char *name;
	void *data;
	size_t len;
	struct proc_dir_entry *entry;
};

static struct boardsim_file bs_files[] = {
	{ .name = "board_type" },
	{ .name = "uboot_rev" },
	{ .name = "env" },
};

static struct proc_dir_entry *bs_rmc_dir;

/* ---- partitions ---- */

static int boardsim_parse_parts(void)
{
	char *list, *cursor, *item;
	int ret = 0;

	list = kstrdup(parts, GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	cursor = list;
	while ((item = strsep(&cursor, ",")) != NULL) {
		char *at, *plus;
		struct boardsim_part *p;

		if (*item == '\0')
			continue;
		at = strchr(item, '@');
		plus = at ? strchr(at, '+') : NULL;
		if (!at || !plus || at == item || bs_nparts == BOARDSIM_MAX_PARTS ||
		    at - item >= BOARDSIM_NAME_LEN) {
			pr_err("boardsim: bad partition '%s'\n", item);
			ret = -EINVAL;
			break;
		}
		*at = '\0';
		*plus = '\0';
		p = &bs_parts[bs_nparts];
		strscpy(p->name, item, sizeof(p->name));
		if (kstrtou64(at + 1, 0, &p->offset) || kstrtou64(plus + 1, 0, &p->size) || !p->size) {
			pr_err("boardsim: bad offset or size for '%s'\n", p->name);
			ret = -EINVAL;
			break;
		}
		bs_nparts++;
	}
	kfree(list);
	return ret;
}

static struct mtd_info *boardsim_find_master(void)
{
	struct mtd_info *mtd, *master;

	mtd = get_mtd_device(NULL, 0);
	if (IS_ERR(mtd))
		return mtd;
	master = mtd_get_master(mtd);
	put_mtd_device(mtd);
	if (master == mtd) {
		/* nandsim registered the bare chip: it must be loaded with parts=. */
		pr_err("boardsim: mtd0 is not a partition\n");
		return ERR_PTR(-EINVAL);
	}
	return master;
}

/* Removes every partition the chip driver made, so that ours start at 0. */
static int boardsim_drop_driver_parts(struct mtd_info *master)
{
	int i, ret;

	for (i = 0; i < BOARDSIM_MAX_PARTS; i++) {
		struct mtd_info *mtd = get_mtd_device(NULL, i);
		bool ours;

		if (IS_ERR(mtd))
			continue;
		ours = mtd != master && mtd_get_master(mtd) == master;
		put_mtd_device(mtd);
		if (!ours)
			continue;
		ret = mtd_del_partition(master, i);
		if (ret) {
			pr_err("boardsim: cannot remove mtd%d: %d\n", i, ret);
			return ret;
		}
	}
	return 0;
}

static int boardsim_add_parts(struct mtd_info *master)
{
	int i, ret;

	for (i = 0; i < bs_nparts; i++) {
		struct boardsim_part *p = &bs_parts[i];
		struct mtd_info *mtd;

		ret = mtd_add_partition(master, p->name, p->offset, p->size);
		if (ret) {
			pr_err("boardsim: cannot add %s: %d\n", p->name, ret);
			return ret;
		}
		/* The device number is the board's interface: check we got it. */
		mtd = get_mtd_device_nm(p->name);
		if (IS_ERR(mtd))
			return PTR_ERR(mtd);
		p->index = mtd->index;
		put_mtd_device(mtd);
		if (p->index != i) {
			pr_err("boardsim: %s became mtd%d, not mtd%d\n", p->name, p->index, i);
			return -EBUSY;
		}
	}
	return 0;
}

/* ---- proc files ---- */

static int boardsim_file_show(struct seq_file *m, void *v)
{
	const struct boardsim_file *f = m->private;

	seq_write(m, f->data, f->len);
	return 0;
}

static int boardsim_file_open(struct inode *inode, struct file *file)
{
	return single_open(file, boardsim_file_show, pde_data(inode));
}

static const struct proc_ops boardsim_file_ops = {
	.proc_open = boardsim_file_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static void boardsim_load_file(struct boardsim_file *f)
{
	char *path;
	void *data = NULL;
	ssize_t n;

	path = kasprintf(GFP_KERNEL, "%s/%s", board_dir, f->name);
	if (!path)
		return;
	n = kernel_read_file_from_path(path, 0, &data, BOARDSIM_FILE_MAX, NULL, READING_UNKNOWN);
	kfree(path);
	if (n < 0)
		return; /* the board has no such file */
	f->data = data;
	f->len = n;
	f->entry = proc_create_data(f->name, 0444, NULL, &boardsim_file_ops, f);
}

static ssize_t boardsim_rmc_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	char chunk[16];
	size_t n = min(len, sizeof(chunk));
	size_t keep, have;

	if (copy_from_user(chunk, buf, n))
		return -EFAULT;
	spin_lock(&bs_rmc_lock);
	have = strlen(rmc_record);
	keep = sizeof(rmc_record) - 1;
	if (have + n > keep) {
		size_t drop = have + n - keep;

		drop = min(drop, have);
		memmove(rmc_record, rmc_record + drop, have - drop + 1);
		have -= drop;
	}
	memcpy(rmc_record + have, chunk, min(n, keep - have));
	rmc_record[min(have + n, keep)] = '\0';
	spin_unlock(&bs_rmc_lock);
	pr_notice("boardsim: rmc test got %zu byte(s), first 0x%02x\n", len, (unsigned char)chunk[0]);
	return len;
}

static const struct proc_ops boardsim_rmc_ops = {
	.proc_write = boardsim_rmc_write,
};

/* ---- /dev/hal_misc ---- */

static long boardsim_hal_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	char __user *rec = (char __user *)arg;
	char name[HAL_PART_NAME_LEN + 1];
	char dev[HAL_DEV_NAME_LEN];
	int i;

	if (cmd != HAL_GET_PART_INDEX)
		return -ENOTTY;
	/* Record: s32 flash type, char name[36], char device[] filled here. */
	if (copy_from_user(name, rec + sizeof(s32), HAL_PART_NAME_LEN))
		return -EFAULT;
	name[HAL_PART_NAME_LEN] = '\0';
	for (i = 0; i < bs_nparts; i++) {
		if (strcmp(bs_parts[i].name, name) == 0)
			break;
	}
	if (i == bs_nparts)
		return -ENOENT;
	snprintf(dev, sizeof(dev), "/dev/mtd%d", bs_parts[i].index);
	if (copy_to_user(rec + sizeof(s32) + HAL_PART_NAME_LEN, dev, strlen(dev) + 1))
		return -EFAULT;
	return 0;
}

static const struct file_operations boardsim_hal_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = boardsim_hal_ioctl,
	.compat_ioctl = boardsim_hal_ioctl,
};

static struct miscdevice boardsim_hal = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_misc",
	.fops = &boardsim_hal_fops,
	.mode = 0666,
};

/* ---- module ---- */

static void boardsim_remove_files(void)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(bs_files); i++) {
		proc_remove(bs_files[i].entry);
		vfree(bs_files[i].data);
		bs_files[i].entry = NULL;
		bs_files[i].data = NULL;
	}
	proc_remove(bs_rmc_dir);
	bs_rmc_dir = NULL;
}

static int __init boardsim_init(void)
{
	struct mtd_info *master;
	size_t i;
	int ret;

	ret = boardsim_parse_parts();
	if (ret)
		return ret;
	if (bs_nparts) {
		master = boardsim_find_master();
		if (IS_ERR(master))
			return PTR_ERR(master);
		ret = boardsim_drop_driver_parts(master);
		if (!ret)
			ret = boardsim_add_parts(master);
		if (ret)
			return ret; /* partitions are the board's, left as they are */
	}
	for (i = 0; i < ARRAY_SIZE(bs_files); i++)
		boardsim_load_file(&bs_files[i]);
	bs_rmc_dir = proc_mkdir("rmc", NULL);
	if (bs_rmc_dir)
		proc_create("test", 0200, bs_rmc_dir, &boardsim_rmc_ops);
	ret = misc_register(&boardsim_hal);
	if (ret) {
		boardsim_remove_files();
		return ret;
	}
	pr_info("boardsim: %d partitions, hal_misc ready\n", bs_nparts);
	return 0;
}

static void __exit boardsim_exit(void)
{
	misc_deregister(&boardsim_hal);
	boardsim_remove_files();
}

module_init(boardsim_init);
module_exit(boardsim_exit);
MODULE_DESCRIPTION("Emulated board: partitions, vendor proc files and hal_misc");
MODULE_LICENSE("GPL");
