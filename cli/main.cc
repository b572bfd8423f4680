// dbf: inspect, export, import and check dBase tables.
#include "cli/cli.h"

int main(int argc, char** argv) { return DbfCommandMain(argc, argv); }
