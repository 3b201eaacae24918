/* A stand-in game for the end-to-end tests: unlike sleep it accepts any arguments (a
   launcher's "--gameDir <folder>") and waits until it is killed. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
