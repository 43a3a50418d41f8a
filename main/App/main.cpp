// The launcher's process entry.
#include "MTGOApp.h"

int main(int argc, char** argv)
{
    return MTGOApp::main(argc, argv);
}
