#include <VoPipe.h>
int main(void) { return 0; }
