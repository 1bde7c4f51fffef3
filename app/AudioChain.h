// The program's audio chain, as the main window holds it: sixteen file sources, four mixers of
// four slots each, a mixer of the four, the master volume stage, the effect stage, the wave
// output and the two connectors behind it that feed the master level meter and the light shows,
// built from one description of components, properties and links.
//
//   MMAudioFile1..16 -> MMWaveMixer1..4 -> MMWaveMixer5 -> MMVolume1 -> DSPPlugin -> MMWaveOut1
//                                            -> MMConnector1 -> MMConnector2
//   MMConnector1.Level1 = MMConnector2.Level1 = MMLevel17 (with MMLevelScale1 below it)
//   MMConnector1.Light1 = MMLight1 (left channel), MMConnector1.Light2 = MMLight2 (right)
//
// The meter, its scale and the lights are widgets: a chain made with them needs a QApplication.
// Without them the connectors still capture every played buffer and raise OnTrigger.
//
// Threading: main thread only; the output pulls the chain on its own service thread, where the
// connectors only copy the buffer that is heard (no allocation).
#pragma once

#include "chain/MMObj.h"

#include <string>

class TMMAudioFile;
class TMMWaveMixer;
class TMMVolume;
class TMMDSPPlugin;
class TMMWaveOut;
class TMMConnector;
class TMMLevel;
class TMMLevelScale;
class TMMLight;

constexpr int SlotCount = 16;

// Makes every component class of the chain known to descriptions.
void RegisterAudioChainClasses();

// The chain's components, properties and links, the displays included.
TComponentsDescription AudioChainDescription();
// The description less the widgets (the master meter, its scale, the lights) and the links to
// them.
TComponentsDescription WithoutDisplays(TComponentsDescription description);

enum class TChainDisplays {
    None,  // no widgets: for tools and tests without a widget application
    Master // the master meter, its scale and the lights, as the main window shows them
};

class TAudioChain {
public:
    // Loads the description into a container of its own; the displays need a QApplication.
    explicit TAudioChain(TChainDisplays displays = TChainDisplays::None);
    ~TAudioChain();
    TAudioChain(const TAudioChain&) = delete;
    TAudioChain& operator=(const TAudioChain&) = delete;

    TMMAudioFile* AudioFile(int slot) const; // slot 1..16
    TMMWaveMixer* Mixer(int index) const;    // 1..5
    TMMVolume* Volume() const;
    TMMDSPPlugin* DSPPlugin() const; // no module loaded: it passes the stream through
    TMMWaveOut* WaveOut() const;
    TMMConnector* Connector(int index) const; // 1..2
    TMMLevel* MasterLevel() const;            // nullptr without displays
    TMMLevelScale* LevelScale() const;        // nullptr without displays
    TMMLight* Light(int index) const;         // 1..2; nullptr without displays
    TMMComponentOwner& Components() { return owner_; }

    // Closes the output, disables and unloads every slot, loads the file into the slot and
    // enables it, then starts the output: the slot plays alone, from its start. An empty name
    // starts the output without a file. The load's error leaves the output closed, and so does
    // an error of the first refills (a file whose codec nothing decodes raises
    // EMMConverterError "Unable to convert to destination format" here, after the file source's
    // and the output's OnError).
    void Play(int slot, const std::string& fileName);
    // Disables the slot's source, seeks it to its start and closes the output.
    void Stop(int slot);
    // Disables and unloads every slot.
    void ResetSlots();

private:
    TMMComponentOwner owner_;
};
