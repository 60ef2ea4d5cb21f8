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

    // A lost report must not pass for a delivered one, and some file systems tell of a lost write
    // only at the close. Once a write has failed, the close is not asked: the first cause is the
    // one to tell, and it is told once. A failed stream attempts no more writes, so errno still
    // holds that cause here; it is taken before the message is written, since a write may change
    // errno even when it succeeds.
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
