/* The floor: the same four lines in four write(2) calls, linked as quendrill is, and nothing
   else. */
#include <unistd.h>

static void put(const char* line, size_t length)
{
    (void)!write(1, line, length);
}

#define PUT(text) put(text, sizeof text - 1)

int main(void)
{
    PUT("Before swap, value of a :100\n");
    PUT("Before swap, value of b :200\n");
    PUT("After swap, value of a :100\n");
    PUT("After swap, value of b :200\n");
    return 0;
}
