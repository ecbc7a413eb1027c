/* start-floor: a program that does nothing, linked as the programs are; the
   tests find with it the stack limits at which any program can start. */
int main(void) {
  return 0;
}
