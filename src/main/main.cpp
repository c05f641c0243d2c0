/*
 * The program's entry point, which hands control to run_shell.
 */
#include "lib/app.hpp"

// run_shell never returns, so main needs no return statement.
int main() { quilby::run_shell(); }
