// ombrel-share-mount: the root helper that mounts and unmounts SMB shares for a user.
#include "OS_ShareMounter.h"

int main(int argc, char** argv)
{
    return sharemount::helperMain(argc - 1, argv + 1);
}
