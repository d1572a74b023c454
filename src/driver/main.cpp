#include "driver/ladder.h"

int main(int argc, char** argv) { return kelvor::RunUpdater(argc, argv, kelvor::StandardLadder()); }
