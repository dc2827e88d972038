/*
 * Passes the process arguments on to varnel_app::main, which does the start-up.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return varnel_app::main(argc, argv); }
