/* peak_rss -o OUT [-m EXE]... CMD...: runs CMD and, until it ends, samples
 * every process of the machine every 2 ms; then writes to OUT one line per
 * process seen:
 *   PID HWM_KIB RSS_KIB ANON_KIB FILE_KIB SHMEM_KIB EXE ARGV...
 * HWM is the kernel's own peak (VmHWM, exact up to the last sample before the
 * process ended or replaced its image); the split is that of the sample with
 * the largest VmRSS. A process that execs is a new entry (its image's peak
 * starts again). For processes running one of the EXE paths, the mappings
 * of that largest sample (read again when it grew by 64 KiB) follow,
 * resident KiB summed per file:
 *   map RSS_KIB PATH
 * With -x CPUS (root, Linux taskstats), the kernel's exit statistics of every
 * task on those CPUs are read too: a process's peak as the kernel counts it
 * at its exit, after every thread's batched page counts have been added
 * (a sample reads those counts as they lag, low for short and threaded
 * processes); a process's HWM is the larger of the two.
 * Exits with CMD's status. */
#include <dirent.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_SEEN = 4096, ARGV_LEN = 200, EXE_LEN = 128, MAX_MAPS = 64, MAX_WATCHED = 8 };

struct map {
    char path[EXE_LEN];
    long rss;
};

struct seen {
    int pid;
    char exe[EXE_LEN];
    char argv[ARGV_LEN];
    long hwm, rss, anon, file, shmem;
    long maps_rss; /* VmRSS when the maps were read */
    struct map maps[MAX_MAPS];
    int nmaps;
};

static struct seen g_seen[MAX_SEEN];
static int g_count;
static const char *g_watched[MAX_WATCHED];
static int g_nwatched;

static int watched(const char *exe)
{
    for (int i = 0; i < g_nwatched; i++) {
        if (strcmp(g_watched[i], exe) == 0) {
            return 1;
        }
    }
    return 0;
}

static void add_map(struct seen *s, const char *path, long rss)
{
    int i = 0;
    while (i < s->nmaps && strcmp(s->maps[i].path, path) != 0) {
        i++;
    }
    if (i == s->nmaps) {
        if (s->nmaps == MAX_MAPS) {
            return;
        }
        snprintf(s->maps[i].path, sizeof(s->maps[i].path), "%s", path);
        s->maps[i].rss = 0;
        s->nmaps++;
    }
    s->maps[i].rss += rss;
}

/* Resident KiB per mapped file; anonymous mappings count as "[anon]". */
static void read_maps(struct seen *s, int pid)
{
    char path[64], line[512], name[EXE_LEN] = "[anon]";
    snprintf(path, sizeof(path), "/proc/%d/smaps", pid);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return;
    }
    s->nmaps = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
        long kib = 0;
        char file[EXE_LEN];
        if (sscanf(line, "Rss: %ld", &kib) == 1) {
            add_map(s, name, kib);
        } else if (strcspn(line, "-") < strcspn(line, " :")) {
            /* a mapping's head, "range perms offset dev inode [path]": its
             * first word is the range, where attributes end in ':' */
            int fields = sscanf(line, "%*s %*s %*s %*s %*s %127s", file);
            snprintf(name, sizeof(name), "%s", fields == 1 && file[0] == '/' ? file : "[anon]");
        }
    }
    fclose(f);
}

static long field(const char *status, const char *name)
{
    const char *p = strstr(status, name);
    return p ? atol(p + strlen(name)) : -1;
}

static void read_text(const char *path, char *buf, size_t size, int nul_to_blank)
{
    FILE *f = fopen(path, "r");
    size_t n = f ? fread(buf, 1, size - 1, f) : 0;
    if (f) {
        fclose(f);
    }
    for (size_t i = 0; nul_to_blank && i < n; i++) {
        if (buf[i] == '\0') {
            buf[i] = ' ';
        }
    }
    buf[n] = '\0';
}

/* An entry per pid and image: a changed exe or argv is an exec. */
static struct seen *entry_of(int pid, const char *exe, const char *argv)
{
    for (int i = g_count - 1; i >= 0; i--) {
        if (g_seen[i].pid == pid) {
            if (strcmp(g_seen[i].exe, exe) == 0 && strcmp(g_seen[i].argv, argv) == 0) {
                return &g_seen[i];
            }
            break;
        }
    }
    if (g_count == MAX_SEEN) {
        return NULL;
    }
    struct seen *s = &g_seen[g_count++];
    memset(s, 0, sizeof(*s));
    s->pid = pid;
    snprintf(s->exe, sizeof(s->exe), "%s", exe);
    snprintf(s->argv, sizeof(s->argv), "%s", argv);
    return s;
}

static void sample_one(int pid)
{
    char path[64], status[4096], argv[ARGV_LEN], exe[EXE_LEN];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    read_text(path, status, sizeof(status), 0);
    long hwm = field(status, "VmHWM:");
    if (hwm <= 0) {
        return; /* a kernel thread, a zombie, or gone */
    }
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    read_text(path, argv, sizeof(argv), 1);
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    ssize_t n = readlink(path, exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    struct seen *s = entry_of(pid, exe, argv);
    if (s == NULL) {
        return;
    }
    long rss = field(status, "VmRSS:");
    if (hwm > s->hwm) {
        s->hwm = hwm;
    }
    if (rss > s->rss) {
        s->rss = rss;
        s->anon = field(status, "RssAnon:");
        s->file = field(status, "RssFile:");
        s->shmem = field(status, "RssShmem:");
        if (watched(s->exe) && rss >= s->maps_rss + 64) {
            s->maps_rss = rss;
            read_maps(s, pid);
        }
    }
}

/* ---- the kernel's exit statistics (taskstats over generic netlink) ---- */

static int g_ts = -1;
static int g_ts_family;

struct nl_req {
    struct nlmsghdr n;
    struct genlmsghdr g;
    char attrs[256];
};

static int ts_send(int type, int cmd, int attr, const char *text)
{
    struct nl_req r;
    memset(&r, 0, sizeof(r));
    size_t len = strlen(text) + 1;
    r.n.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
    r.n.nlmsg_type = (unsigned short)type;
    r.n.nlmsg_flags = NLM_F_REQUEST;
    r.g.cmd = (unsigned char)cmd;
    r.g.version = 1;
    struct nlattr *na = (struct nlattr *)r.attrs;
    na->nla_type = (unsigned short)attr;
    na->nla_len = (unsigned short)(NLA_HDRLEN + len);
    memcpy((char *)na + NLA_HDRLEN, text, len);
    r.n.nlmsg_len += NLA_ALIGN(na->nla_len);
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    return sendto(g_ts, &r, r.n.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0 ? -1 : 0;
}

/* The attributes of one generic netlink message: fn(type, data, len). */
static void ts_attrs(const char *p, int len, void (*fn)(int, const char *, int))
{
    while (len >= (int)NLA_HDRLEN) {
        const struct nlattr *na = (const struct nlattr *)p;
        if (na->nla_len < NLA_HDRLEN || na->nla_len > len) {
            return;
        }
        fn(na->nla_type & NLA_TYPE_MASK, p + NLA_HDRLEN, na->nla_len - NLA_HDRLEN);
        p += NLA_ALIGN(na->nla_len);
        len -= NLA_ALIGN(na->nla_len);
    }
}

static void family_attr(int type, const char *data, int len)
{
    if (type == CTRL_ATTR_FAMILY_ID && len >= 2) {
        g_ts_family = *(const unsigned short *)data;
    }
}

static int g_exit_pid;

static void exit_stats(int type, const char *data, int len)
{
    if (type == TASKSTATS_TYPE_AGGR_PID) {
        g_exit_pid = 0;
        ts_attrs(data, len, exit_stats);
    } else if (type == TASKSTATS_TYPE_PID && len >= 4) {
        g_exit_pid = *(const int *)data;
    } else if (type == TASKSTATS_TYPE_STATS && g_exit_pid > 0 && len >= (int)sizeof(struct taskstats)) {
        struct taskstats ts;
        memcpy(&ts, data, sizeof(ts));
        /* The latest image of that pid: the one that ended. */
        for (int i = g_count - 1; i >= 0; i--) {
            if (g_seen[i].pid == g_exit_pid) {
                if ((long)ts.hiwater_rss > g_seen[i].hwm) {
                    g_seen[i].hwm = (long)ts.hiwater_rss;
                }
                break;
            }
        }
    }
}

/* Handles every message there is; with a family to find, the reply to it. */
static void ts_read(void (*fn)(int, const char *, int), int flags)
{
    static char buf[65536];
    for (;;) {
        ssize_t n = recv(g_ts, buf, sizeof(buf), flags);
        if (n <= 0) {
            return;
        }
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) {
                continue;
            }
            ts_attrs((const char *)NLMSG_DATA(h) + GENL_HDRLEN, (int)(h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN)), fn);
        }
        if (flags == 0) {
            return;
        }
    }
}

static int ts_open(const char *cpus)
{
    g_ts = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    int size = 4 << 20;
    struct sockaddr_nl self = {.nl_family = AF_NETLINK};
    if (g_ts < 0 || setsockopt(g_ts, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
        bind(g_ts, (struct sockaddr *)&self, sizeof(self)) != 0 ||
        ts_send(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME) != 0) {
        return -1;
    }
    ts_read(family_attr, 0);
    if (g_ts_family == 0 || ts_send(g_ts_family, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus) != 0) {
        return -1;
    }
    return 0;
}

static void sample_all(int self)
{
    DIR *d = opendir("/proc");
    if (d == NULL) {
        return;
    }
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        int pid = atoi(e->d_name);
        if (pid > 0 && pid != self) {
            sample_one(pid);
        }
    }
    closedir(d);
}

int main(int argc, char **argv)
{
    int a = 1;
    const char *out_path = NULL;
    for (; a + 1 < argc && argv[a][0] == '-' && argv[a][2] == '\0'; a += 2) {
        if (argv[a][1] == 'o') {
            out_path = argv[a + 1];
        } else if (argv[a][1] == 'm' && g_nwatched < MAX_WATCHED) {
            g_watched[g_nwatched++] = argv[a + 1];
        } else if (argv[a][1] == 'x') {
            if (ts_open(argv[a + 1]) != 0) {
                perror("peak_rss: taskstats");
                return 2;
            }
        } else {
            break;
        }
    }
    FILE *out = out_path ? fopen(out_path, "w") : NULL;
    if (a >= argc || out == NULL) {
        fprintf(stderr, "usage: peak_rss -o OUT [-m EXE]... [-x CPUS] CMD...\n");
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[a], argv + a);
        _exit(127);
    }
    if (child < 0) {
        return 2;
    }
    int status = 0;
    const struct timespec tick = {0, 2000000};
    while (waitpid(child, &status, WNOHANG) == 0) {
        sample_all(getpid());
        if (g_ts >= 0) {
            ts_read(exit_stats, MSG_DONTWAIT);
        }
        nanosleep(&tick, NULL);
    }
    if (g_ts >= 0) {
        ts_read(exit_stats, MSG_DONTWAIT);
    }
    for (int i = 0; i < g_count; i++) {
        struct seen *s = &g_seen[i];
        fprintf(out, "%d %ld %ld %ld %ld %ld %s %s\n", s->pid, s->hwm, s->rss, s->anon, s->file, s->shmem,
               s->exe[0] ? s->exe : "-", s->argv);
        for (int m = 0; m < s->nmaps; m++) {
            if (s->maps[m].rss > 0) {
                fprintf(out, "map %ld %s\n", s->maps[m].rss, s->maps[m].path);
            }
        }
    }
    if (fclose(out) != 0) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
