/*
 * Builds the program's audio chain from a description and loads it into a component owner.
 * Registering the component classes comes first, because the description names its components by
 * class. AudioChainDescription lists each component's class, name and property overrides, then
 * links each component's port to its source. WithoutDisplays removes the widgets and every link
 * that touches them, so a chain can exist without a QApplication. TAudioChain finds its parts by
 * name, and Play and Stop keep a set order: the output is closed before the sources change and
 * started only once the chosen slot is loaded and enabled.
 */
#include "app/AudioChain.h"

#include "monitor/MMConect.h"
#include "monitor/MMHTimer.h"
#include "monitor/MMLevel.h"
#include "monitor/MMLight.h"
#include "output/MMWavOut.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "processing/MMWMixer.h"
#include "sources/MMAudio.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// The TAudioChain constructor calls this on every construction, before it loads a description.
void RegisterAudioChainClasses() {
    RegisterAudioFileComponentClass();
    RegisterWaveMixerClass();
    RegisterVolumeClass();
    RegisterPlugInClass();
    RegisterWaveOutClass();
    RegisterHiTimerClass();
    RegisterConnectorClass();
    RegisterLevelClasses();
    RegisterLightClass();
}

namespace {

// The widgets of the description.
bool IsDisplayClass(const std::string& className) {
    // Matches exact class names only. A component of any other class stays in the chain, including
    // the connectors that feed these widgets.
    return className == "TMMLevel" || className == "TMMLevelScale" || className == "TMMLight";
}

} // namespace

TComponentsDescription AudioChainDescription() {
    TComponentsDescription description;
    // Appends one component to the description being built. Any property left out of the list
    // keeps the class's own value.
    auto add = [&](const char* className, std::string name,
                   std::vector<std::pair<std::string, TPropertyValue>> properties = {}) {
        description.components.push_back({className, std::move(name), std::move(properties)});
    };
    // A slot's source is enabled only by Play, so that at most one is at any time.
    for (int slot = 1; slot <= SlotCount; ++slot)
        add("TMMAudioFile", "MMAudioFile" + std::to_string(slot), {{"Enabled", false}});
    // Mixers 1 to 4 take four slots each, and mixer 5 takes the four mixers (see the links below).
    for (int mixer = 1; mixer <= 5; ++mixer)
        add("TMMWaveMixer", "MMWaveMixer" + std::to_string(mixer));
    add("TMMVolume", "MMVolume1");
    // The effect stage passes the stream through until the main window loads its module.
    add("TMMDSPPlugin", "DSPPlugin", {{"BufferSize", int64_t{4096}}});
    add("TMMWaveOut", "MMWaveOut1",
        {{"BufferSize", int64_t{4096}},
         {"NumBuffers", int64_t{10}},
         {"DeviceID", int64_t{-1}},
         {"CallBackMode", std::string("cmThread")},
         {"Priority", std::string("tpHighest")}});
    // The monitors behind the output: both feed the master meter; the first one's triggers move
    // the time display. Every other property keeps its default.
    add("TMMConnector", "MMConnector1", {{"EnterIdle", false}});
    add("TMMConnector", "MMConnector2", {{"EnterIdle", false}});
    add("TMMLevel", "MMLevel17",
        {{"Width", int64_t{417}},
         {"Height", int64_t{16}},
         {"Bevel.BevelOuter", std::string("bvLowered")},
         {"Point1", int64_t{50}},
         {"Point2", int64_t{99}},
         {"Sensitivy", int64_t{-52}},
         {"PeakDelay", int64_t{30}},
         {"PeakSpeed", int64_t{1}},
         {"DecayMode", std::string("dmStepUp")}});
    add("TMMLevelScale", "MMLevelScale1",
        {{"Width", int64_t{417}},
         {"Height", int64_t{13}},
         {"ScaleTicks", int64_t{16}},
         {"Sensitivy", int64_t{-54}}});
    // The light shows, one per channel (the main window shows or hides them with "Show Rizorazad").
    for (const auto& [name, channel] : {std::pair{"MMLight1", "chLeft"}, {"MMLight2", "chRight"}})
        add("TMMLight", name,
            {{"Width", int64_t{345}},
             {"Height", int64_t{90}},
             {"Kind", std::string("lkSphere")},
             {"PeakMode", std::string("pmRMS")},
             {"DecayMode", std::string("dmStepUp")},
             {"Decay", int64_t{7}},
             {"SampleRate", int64_t{44100}},
             {"Channel", std::string(channel)}});

    // Slot N feeds port (N - 1) mod 4 + 1 of mixer (N - 1) div 4 + 1.
    for (int slot = 1; slot <= SlotCount; ++slot)
        description.links.push_back({"MMWaveMixer" + std::to_string((slot - 1) / 4 + 1),
                                     "Input" + std::to_string((slot - 1) % 4 + 1),
                                     "MMAudioFile" + std::to_string(slot)});
    // These links join the slot links above. For example, slot 6 goes to mixer (6-1)/4+1 = 2, port
    // (6-1)%4+1 = 2, and slot 16 goes to mixer 4, port 4. So every slot reaches mixer 5 through
    // exactly one of these four inputs.
    for (int mixer = 1; mixer <= 4; ++mixer)
        description.links.push_back({"MMWaveMixer5", "Input" + std::to_string(mixer),
                                     "MMWaveMixer" + std::to_string(mixer)});
    // From mixer 5 on, each stage takes the previous one through its single Input port: volume,
    // effect, output, then the two connectors in series.
    description.links.push_back({"MMVolume1", "Input", "MMWaveMixer5"});
    description.links.push_back({"DSPPlugin", "Input", "MMVolume1"});
    description.links.push_back({"MMWaveOut1", "Input", "DSPPlugin"});
    description.links.push_back({"MMConnector1", "Input", "MMWaveOut1"});
    description.links.push_back({"MMConnector2", "Input", "MMConnector1"});
    // These four links are the only ones whose source is a display. WithoutDisplays drops exactly
    // them. MMLevelScale1 has no link at all.
    description.links.push_back({"MMConnector1", "Level1", "MMLevel17"});
    description.links.push_back({"MMConnector2", "Level1", "MMLevel17"});
    description.links.push_back({"MMConnector1", "Light1", "MMLight1"});
    description.links.push_back({"MMConnector1", "Light2", "MMLight2"});
    return description;
}

// Takes the description by value and returns the filtered copy. The first pass must run before the
// second: it removes the display components and collects their names. The second pass then drops
// every link whose component or source is one of those names, so no link names a component that
// was never loaded.
TComponentsDescription WithoutDisplays(TComponentsDescription description) {
    std::vector<std::string> displays;
    std::erase_if(description.components, [&](const TComponentDescription& component) {
        if (!IsDisplayClass(component.className))
            return false;
        displays.push_back(component.name);
        return true;
    });
    std::erase_if(description.links, [&](const TLinkDescription& link) {
        return std::find(displays.begin(), displays.end(), link.target) != displays.end() ||
               std::find(displays.begin(), displays.end(), link.component) != displays.end();
    });
    return description;
}

TAudioChain::TAudioChain(TChainDisplays displays) {
    RegisterAudioChainClasses();
    // A chain built with None has no meter, scale or lights, so their finders have nothing to
    // return for it.
    owner_.Load(displays == TChainDisplays::Master ? AudioChainDescription()
                                                   : WithoutDisplays(AudioChainDescription()));
}

TAudioChain::~TAudioChain() {
    // The output stops pulling before the chain it pulls goes away.
    if (TMMWaveOut* out = WaveOut())
        out->CloseDevice();
}

// Each finder rebuilds the name the description gave the component and looks it up in the owner.
// An index outside the described range names no component.
TMMConnector* TAudioChain::Connector(int index) const {
    return owner_.Find<TMMConnector>("MMConnector" + std::to_string(index));
}

TMMLevel* TAudioChain::MasterLevel() const {
    return owner_.Find<TMMLevel>("MMLevel17");
}

TMMLevelScale* TAudioChain::LevelScale() const {
    return owner_.Find<TMMLevelScale>("MMLevelScale1");
}

TMMLight* TAudioChain::Light(int index) const {
    return owner_.Find<TMMLight>("MMLight" + std::to_string(index));
}

TMMAudioFile* TAudioChain::AudioFile(int slot) const {
    return owner_.Find<TMMAudioFile>("MMAudioFile" + std::to_string(slot));
}

TMMWaveMixer* TAudioChain::Mixer(int index) const {
    return owner_.Find<TMMWaveMixer>("MMWaveMixer" + std::to_string(index));
}

TMMVolume* TAudioChain::Volume() const {
    return owner_.Find<TMMVolume>("MMVolume1");
}

TMMDSPPlugin* TAudioChain::DSPPlugin() const {
    return owner_.Find<TMMDSPPlugin>("DSPPlugin");
}

TMMWaveOut* TAudioChain::WaveOut() const {
    return owner_.Find<TMMWaveOut>("MMWaveOut1");
}

// Relies on all SlotCount sources existing. Both descriptions the constructor can load contain
// every one of them.
void TAudioChain::ResetSlots() {
    for (int slot = 1; slot <= SlotCount; ++slot) {
        TMMAudioFile* file = AudioFile(slot);
        file->SetEnabled(false);
        file->SetFileName("");
    }
}

// The output is closed first, so it stops pulling while the sources change. It is started last, so
// its first refills see only the newly enabled slot. For example, Play(3) after Play(5) leaves
// slot 5 disabled and without a file.
void TAudioChain::Play(int slot, const std::string& fileName) {
    // Slots run from 1 to SlotCount. Any other value throws before the output is touched, so
    // playback stays as it was.
    if (slot < 1 || slot > SlotCount)
        throw std::out_of_range("slot " + std::to_string(slot));
    WaveOut()->CloseDevice();
    ResetSlots();
    TMMAudioFile* file = AudioFile(slot);
    file->SetFileName(fileName);
    file->SetEnabled(true);
    WaveOut()->StartDevice();
}

// Unlike Play, this keeps the slot's file name. It closes the output whatever slot is playing, so
// Stop(3) while slot 5 plays also silences slot 5.
void TAudioChain::Stop(int slot) {
    if (slot < 1 || slot > SlotCount)
        throw std::out_of_range("slot " + std::to_string(slot));
    TMMAudioFile* file = AudioFile(slot);
    file->SetEnabled(false);
    file->SetPosition(0);
    WaveOut()->CloseDevice();
}
