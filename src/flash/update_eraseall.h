// The flash_eraseall applet.
#pragma once

int UPDATE_FlashEraseAllMain(int argc, char **argv);
