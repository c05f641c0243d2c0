// The entry of the end-to-end program: the application as it ships, plus the
// push control channel through which tests act as the system's push service.

#include "lib/app.hpp"
#include "push_control.hpp"

int main() {
  quilby::e2e::start_push_control();
  quilby::run_shell();
}
