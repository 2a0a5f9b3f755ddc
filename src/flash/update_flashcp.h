// The flashcp applet.
#pragma once

int UPDATE_FlashcpMain(int argc, char **argv);
