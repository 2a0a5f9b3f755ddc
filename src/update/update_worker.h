// The update worker: body of the thread that carries out a package update,
// and the operator's confirmation before a boot-loader update.
#pragma once

#include <cstddef>

// The answer of the confirmation prompt: 511 characters and the terminator.
#define UPDATE_ANSWER_SIZE 512

// Takes the request (UPDATE_PARA_S *); its outcome is the run status.
void *UPDATE_LoadUpdate(void *pArg);

// 0 when the operator answered "y" or "yes" on the terminal, else -1.
int UPDATE_Confirm(void);
// One line typed at the terminal (raw mode) into pszLine, which holds
// UPDATE_ANSWER_SIZE bytes. End of input or a read error ends the line.
void UPDATE_ReadLine(char *pszLine);
