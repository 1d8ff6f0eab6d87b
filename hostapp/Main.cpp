// waverhost: the host application.  Commands are added as they are built.
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argv;
    if (argc < 2) {
        fprintf(stderr, "usage: waverhost COMMAND ...\n");
        return 2;
    }
    fprintf(stderr, "waverhost: unknown command\n");
    return 2;
}
