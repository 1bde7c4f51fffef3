/* The effect module interface: what an effect library exports and what the program's effect
 * host (processing/MMPlugIn) calls. A C header, records in native layout, C calling convention.
 *
 * A library exports one entry point, looked up by name in this order:
 *   "winampDSPGetHeader", "MMPlugInDSPGetHeader"  -> modules of the block layout (TDSPBlockModule)
 *   "winampDSPGetHeader2"                          -> modules of the sample layout
 * (TDSPSampleModule) The entry point takes no argument and returns the library's header. The host
 * accepts only a header whose Version is above 15, and asks GetModuleProc for index 0, 1, 2 ...
 * until it returns no record or 100 modules are listed.
 *
 * Every module function is called on one thread at a time: Init, Restart and Quit on the main
 * thread, the processing functions on the output's service thread, never at the same time. The
 * host saves the floating-point environment before each call and restores it afterwards.
 *
 * Module records live in the library (static data); the host writes ParentWindow and
 * LibraryHandle when it opens the modules, and the block layout's format fields before Init and
 * Restart.
 */
#ifndef TESSARO_PLATFORM_DSPMODULE_H
#define TESSARO_PLATFORM_DSPMODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSP_ENTRY_BLOCK "winampDSPGetHeader"
#define DSP_ENTRY_BLOCK_ALT "MMPlugInDSPGetHeader"
#define DSP_ENTRY_SAMPLE "winampDSPGetHeader2"

/* The lowest header version the host accepts. */
#define DSP_MIN_HEADER_VERSION 16

/* The block layout: the host hands fixed blocks of BlockSamples frames of 16-bit samples, which
 * the module processes in place without changing their size. */
typedef struct TDSPBlockModule TDSPBlockModule;
struct TDSPBlockModule {
    const char* DescriptionText;
    void* ParentWindow;  /* the program's window, or NULL where it has none */
    void* LibraryHandle; /* the library as the host loaded it */
    int32_t SampleRate;  /* written by the host before Init and Restart */
    int32_t Channels;
    int32_t BlockSamples; /* frames per block: buffer bytes / (Channels * 2) */
    int32_t Reserved1;
    /* 0 = success. */
    int32_t (*InitProc)(TDSPBlockModule* module);
    int32_t (*RestartProc)(TDSPBlockModule* module);
    /* Processes BlockSamples frames in place. */
    void (*ProcessProc)(TDSPBlockModule* module, int16_t* samples);
    void* Reserved2;
    void* Reserved3;
    void (*QuitProc)(TDSPBlockModule* module);
};

/* The sample layout: any number of frames of any format; the module returns how many frames the
 * buffer holds afterwards, which may be fewer or more (up to twice as many) than it was given. */
typedef struct TDSPSampleModule TDSPSampleModule;
struct TDSPSampleModule {
    const char* DescriptionText;
    void* ParentWindow;
    void* LibraryHandle;
    void* Reserved; /* not used by the host */
    /* 0 = success. */
    int32_t (*InitProc)(TDSPSampleModule* module);
    /* samples: frames * channels interleaved samples of bitsPerSample bits. */
    int32_t (*ProcessSamplesProc)(TDSPSampleModule* module, int16_t* samples, int32_t frames,
                                  int32_t bitsPerSample, int32_t channels, int32_t sampleRate);
    void (*QuitProc)(TDSPSampleModule* module);
};

/* The library's header. GetModuleProc returns a TDSPBlockModule* or a TDSPSampleModule*
 * according to the entry point that returned the header, or NULL past the last module. */
typedef struct TDSPHeader TDSPHeader;
struct TDSPHeader {
    int32_t Version;
    const char* DescriptionText;
    void* (*GetModuleProc)(int32_t index);
};

typedef TDSPHeader* (*TDSPGetHeaderProc)(void);

#ifdef __cplusplus
}
#endif

#endif
