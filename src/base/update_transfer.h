// How a request's package reaches the device: the transfer kinds of
// TransType and the package's name and place once fetched. Here, below the
// command line, because the download and the package readers decide by them
// too.
#pragma once

#include <cstdint>

#define UPDATE_TRANS_TFTP 0
#define UPDATE_TRANS_FTP 1
#define UPDATE_TRANS_LOCAL_ALT 2 // never set by the command line; read in place like LOCAL
#define UPDATE_TRANS_LOCAL 3
#define UPDATE_TRANS_TFTP_ALT 4 // never set by the command line; fetched like TFTP
#define UPDATE_TRANS_SKYLOAD 5
#define UPDATE_TRANS_KIND_NUM 6 // this kind and above are invalid

#define UPDATE_BIN_NAME "Program.bin"
// Where a fetched package lies (and the cloud download puts its own).
#define UPDATE_TMP_BIN_FILE "/tmp/Program.bin"

// True for the kinds fetched from a TFTP or FTP server into UPDATE_TMP_BIN_FILE.
constexpr bool UPDATE_TransFromServer(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_FTP ||
           usTransType == UPDATE_TRANS_TFTP_ALT;
}
