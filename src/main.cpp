// Korvo: start-up sequence and scheduler loop.
int main() { return 0; }
