/*
 * Runs the Manager with default options, including the built-in shop address.
 */
#include "app/run.h"

int main() {
  manager::run(manager::startup::Options{});
}
