// The OEM customization archive of a package.
#pragma once

#define UPDATE_CUSTOM_ZIP_FILE "/tmp/custom.zip"
#define UPDATE_OEM_DIR "/tmp/oem"

// Unpacks the archive and stores its pieces: 0, or the unzip's status.
int UPDATE_LoadCustom(const char *pszZipFile);
