// The boot environment: whether a boot-loader update must rewrite the CRCs of
// the environment and its backup, and the rewrite.
#pragma once

// 1 when the environment must be rewritten before the boot loader, else 0.
int UPDATE_NeedUpdateEnv(void);
// 0, or the result of the step that failed.
int UPDATE_UpdateEnvCrc(void);
