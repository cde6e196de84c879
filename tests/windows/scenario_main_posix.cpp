// The Linux side of the cross-platform scenarios: the shared library through its public header.
#include "scenarios.h"

int main(int argc, char **argv) {
  OLEInterface table;
  GetOLEInterface(&table);
  return runScenarioCommand(table, argc, argv);
}
