/*
 * Program entry point: forwards argc and argv to the application's run routine.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { ostrel::app::run(argc, argv); }
