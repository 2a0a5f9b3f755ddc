#include "base/update_status.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"

UPDATE_STATUS_S g_stUpdateStatus = {0, 0, 0};
// Usable from process start: the progress reporter locks it in debug mode too.
pthread_mutex_t g_stUpdateMutex = PTHREAD_MUTEX_INITIALIZER;

void UPDATE_WriteRateFile(unsigned int uiRate)
{
    UPDATE_Fd fd(open(UPDATE_RATE_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        UPDATE_LOGONLY("failed to open %s fd %d \n", UPDATE_RATE_FILE, -1);
        return;
    }
    char szText[16];
    size_t len = UPDATE_StrFormat(szText, sizeof(szText), "%u", uiRate);
    ssize_t n = write(fd.Get(), szText, len);
    (void)n;
}

void UPDATE_SetFail(int iCode)
{
    UPDATE_WriteRateFile(UPDATE_RATE_FAILED);
    // Code and rate under one hold: a watch poll between a provisional -1 and
    // the real code would end the run with the wrong code.
    pthread_mutex_lock(&g_stUpdateMutex);
    if (iCode != 0) {
        g_stUpdateStatus.ErrCode = iCode;
    } else {
        g_stUpdateStatus.ErrCode = -1;
        g_stUpdateStatus.UpdateRate = 0;
        g_stUpdateStatus.DoneFlag = 0;
    }
    pthread_mutex_unlock(&g_stUpdateMutex);
}
