// The language configuration kept across an update.
#pragma once

// Stores the current and supported languages of the device capability file;
// the pipeline ignores the result.
int UPDATE_LoadLanguageCfg(void);
