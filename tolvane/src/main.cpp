#include <cstdio>
int main() { std::puts("tolvane 0.14.1"); return 0; }
