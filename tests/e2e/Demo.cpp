#include "tests/e2e/Session.h"
int main() { return 0; }
