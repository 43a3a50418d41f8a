// The launcher's process entry.
#include "App/MTGOApp.h"

int main(int argc, char** argv)
{
    return MTGOApp::main(argc, argv);
}
