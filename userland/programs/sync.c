/* sync: write every dirty buffer out. */
#include <unistd.h>

int main(void) {
    sync();
    return 0;
}
