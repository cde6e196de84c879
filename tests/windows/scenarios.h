// The scenarios that the DLL under Wine and the Linux build both run through the interface
// table, printing a canonical record of every call so that the two records can be compared.
#ifndef LMOLEFIO_TESTS_WINDOWS_SCENARIOS_H
#define LMOLEFIO_TESTS_WINDOWS_SCENARIOS_H

#include "lmolefio.h"

// Commands:
//   write OUTDIR                 writes the scenario files into OUTDIR, logging every call
//   dump PICTUREDIR FILE...      lists every entry of each file with a hash of its bytes and
//                                extracts the pictures of its embedded objects into PICTUREDIR
// Returns the process exit status: 0 when every step ran and every block and pool came back.
int runScenarioCommand(const OLEInterface &table, int argc, char **argv);

#endif
