/*
 * libpennant: gives the game's Wine processes the game's name in the Dock.
 *
 * Loaded into every Wine program of a plain game start through the dynamic
 * loader's insertion variable (LD_PRELOAD here). The constructor reads
 * MTGO_DOCK_NAME and starts one detached worker; the worker sets the
 * process's display name through LaunchServices once the process has an
 * application object, and puts it back whenever something else changes it.
 *
 * Nothing is exported and nothing but the C library is linked: LaunchServices
 * and CoreFoundation are found by name at run time, so on a system without
 * them the library loads and does nothing. Nothing is ever logged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The CoreFoundation and LaunchServices types, by their C shapes. */
typedef const void *CFTypeRef;
typedef const void *CFStringRef;
typedef const void *CFAllocatorRef;
typedef const void *LSASNRef;
typedef unsigned long CFTypeID;
typedef uint32_t CFStringEncoding;
typedef unsigned char Boolean;
typedef int32_t OSStatus;

enum {
    kCFStringEncodingUTF8 = 0x08000100,
    kLSDefaultSessionID = -2,
};

typedef CFStringRef (*CFStringCreateWithCStringFn)(CFAllocatorRef, const char *, CFStringEncoding);
typedef CFTypeID (*CFGetTypeIDFn)(CFTypeRef);
typedef CFTypeID (*CFStringGetTypeIDFn)(void);
typedef Boolean (*CFEqualFn)(CFTypeRef, CFTypeRef);
typedef void (*CFReleaseFn)(CFTypeRef);

typedef LSASNRef (*LSGetCurrentApplicationASNFn)(void);
typedef CFTypeRef (*LSCopyApplicationInformationItemFn)(int, LSASNRef, CFStringRef);
typedef OSStatus (*LSSetApplicationInformationItemFn)(int, LSASNRef, CFStringRef, CFTypeRef, CFTypeRef *);

struct corefoundation {
    CFStringCreateWithCStringFn createString;
    CFGetTypeIDFn getTypeID;
    CFStringGetTypeIDFn stringTypeID;
    CFEqualFn equal;
    CFReleaseFn release;
};

struct launchservices {
    LSGetCurrentApplicationASNFn currentASN;
    LSCopyApplicationInformationItemFn copyItem;
    LSSetApplicationInformationItemFn setItem;
    const CFStringRef *displayNameKey;
};

static void *lookup(const char *name)
{
    return dlsym(RTLD_DEFAULT, name);
}

static void lookupLaunchServices(struct launchservices *ls)
{
    ls->currentASN = (LSGetCurrentApplicationASNFn)lookup("_LSGetCurrentApplicationASN");
    ls->copyItem = (LSCopyApplicationInformationItemFn)lookup("_LSCopyApplicationInformationItem");
    ls->setItem = (LSSetApplicationInformationItemFn)lookup("_LSSetApplicationInformationItem");
    ls->displayNameKey = (const CFStringRef *)lookup("_kLSDisplayNameKey");
}

/* Whether the process has its application object yet. */
static int hasApplicationObject(void)
{
    void *const *app = (void *const *)lookup("NSApp");
    return app && __atomic_load_n(app, __ATOMIC_ACQUIRE) != NULL;
}

static void *worker(void *arg)
{
    const char *name = arg;
    struct launchservices ls;
    struct corefoundation cf;

    lookupLaunchServices(&ls);
    cf.createString = (CFStringCreateWithCStringFn)lookup("CFStringCreateWithCString");
    cf.getTypeID = (CFGetTypeIDFn)lookup("CFGetTypeID");
    cf.stringTypeID = (CFStringGetTypeIDFn)lookup("CFStringGetTypeID");
    cf.equal = (CFEqualFn)lookup("CFEqual");
    cf.release = (CFReleaseFn)lookup("CFRelease");
    /* Without CoreFoundation the name can never be made; that ends the
       thread just like a name that is not UTF-8. */
    if (!cf.createString || !cf.getTypeID || !cf.stringTypeID || !cf.equal || !cf.release)
        return NULL;

    /* Made once and kept for the life of the process. */
    CFStringRef wanted = cf.createString(NULL, name, kCFStringEncodingUTF8);
    if (!wanted)
        return NULL;

    for (;;) {
        sleep(1);
        if (!hasApplicationObject())
            continue;
        if (!ls.currentASN)
            lookupLaunchServices(&ls);
        if (!ls.currentASN || !ls.setItem || !ls.displayNameKey || !*ls.displayNameKey)
            continue;
        CFStringRef key = *ls.displayNameKey;
        LSASNRef asn = ls.currentASN();
        if (!asn)
            continue;
        if (ls.copyItem) {
            CFTypeRef current = ls.copyItem(kLSDefaultSessionID, asn, key);
            if (current) {
                const int same = cf.getTypeID(current) == cf.stringTypeID() && cf.equal(current, wanted);
                cf.release(current);
                if (same)
                    continue;
            }
        }
        (void)ls.setItem(kLSDefaultSessionID, asn, key, wanted, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void pennant_init(void)
{
    const char *name = getenv("MTGO_DOCK_NAME");
    if (!name || !*name)
        return;
    const char *program = program_invocation_short_name;
    if (program && strstr(program, "wineserver"))
        return;

    char *copy = strdup(name);
    if (!copy)
        return;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(copy);
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    /* The worker starts with every signal blocked, so signals meant for the
       host (which may block them on its own threads and wait for them) are
       never delivered to, and handled on, a thread the host does not know. */
    sigset_t all, previous;
    sigfillset(&all);
    const int masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;

    pthread_t thread;
    if (pthread_create(&thread, &attr, worker, copy) != 0)
        free(copy);

    if (masked)
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
    pthread_attr_destroy(&attr);
}
