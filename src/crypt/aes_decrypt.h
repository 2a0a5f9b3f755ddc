// The aes_decrypt applet.
#pragma once

int AES_DecryptMain(int argc, char **argv);
