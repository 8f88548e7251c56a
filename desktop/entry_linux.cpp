/*
 * Hands the process arguments to process_entry and returns its status.
 */
#include "desktop/process_entry.h"
#include "platform/program_arguments.h"

int main(int argc, char** argv) {
  return mirvel::desktop::process_entry(mirvel::platform::program_arguments(argc, argv));
}
