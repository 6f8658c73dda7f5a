/* The floor of a one-shot command's start: a C program that does nothing, started the same way
 * (bench/startup.sh). */
int main(void) { return 0; }
