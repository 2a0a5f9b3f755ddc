/*
 * Hands the command line to UPDATE_Main and exits with its result.
 */
#include "update/update.h"

int main(int argc, char **argv)
{
    return UPDATE_Main(argc, argv);
}
