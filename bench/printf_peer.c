/* The peer: the same report from C's stdio, a flush per line, linked dynamically as is usual. */
#include <stdio.h>

int main(void)
{
    int a = 100;
    int b = 200;
    printf("Before swap, value of a :%d\n", a);
    fflush(stdout);
    printf("Before swap, value of b :%d\n", b);
    fflush(stdout);
    printf("After swap, value of a :%d\n", a);
    fflush(stdout);
    printf("After swap, value of b :%d\n", b);
    fflush(stdout);
    return 0;
}
