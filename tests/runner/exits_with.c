/* Says that it runs, then exits with the status that its argument gives. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    printf("exits_with: running\n");
    return argc > 1 ? atoi(argv[1]) : 0;
}
