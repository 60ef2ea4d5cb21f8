// Passing by value: swap() exchanges its own copies, so a and b read the same after the call.

#include "compat/console_title.h"
#include "compat/standard_output.h"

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

    // A lost report must not pass for a delivered one, whether a write failed or the close. Once
    // a write has failed, standard output is not closed here: the failed write's cause is the one
    // to report, and it is reported once. errno still holds it, since a failed stream makes no
    // more writes; it is read before the message is written, because a write may change errno
    // even when it succeeds.
    if (!cout || !standard_output_closes_cleanly()) {
        const int cause = standard_output_error();
        cerr << "quendrill: write error: " << strerror(cause) << endl;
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
