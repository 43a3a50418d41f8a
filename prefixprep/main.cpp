/*
 * Passes the command line and the built-in download catalogue to toolMain; its result becomes the
 * exit status.
 */
#include "prefixprep/Run.h"

int main(int argc, char** argv)
{
    return prefixprep::toolMain(argc, argv, prefixprep::DownloadCatalogue::builtIn());
}
