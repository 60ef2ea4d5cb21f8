// Passing by value: swap() exchanges its own copies, so a and b read the same after the call.

#include "compat/console_title.h"
#include "compat/standard_output.h"

#include <cerrno>
#include <cstring>
#include <iostream>

using namespace std;

void swap(int x, int y);

int main()
{
    SetConsoleTitleA("Quendrill");

    int a = 100;
    int b = 200;

    cout << "Before swap, value of a :" << a << endl;
    cout << "Before swap, value of b :" << b << endl;

    // An exact match for the non-template swap below, so std::swap, which would exchange a and b
    // themselves through references, loses overload resolution even with std in scope.
    swap(a, b);

    cout << "After swap, value of a :" << a << endl;
    cout << "After swap, value of b :" << b << endl;

    // A lost report must not pass for a delivered one, and some file systems tell of a lost write
    // only at the close. A failed stream makes no further system calls, so errno still holds the
    // cause of the write that failed, and the close is not asked about a loss already told.
    if (!cout || !standard_output_closes_cleanly()) {
        cerr << "quendrill: write error: " << strerror(errno) << endl;
        return 1;
    }
    return 0;
}

void swap(int x, int y)
{
    int temp = x;
    x = y;
    y = temp;
}
