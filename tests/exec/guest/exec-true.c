/* Does nothing and succeeds: the smallest program a fork, exec and wait can run. */
int main(void) { return 0; }
