/*
 * Passes control straight to run, which ends the process itself.
 */
#include "app.h"

int main() { lunaro::run(); }
