// The render tool as its users run it: options it must refuse, inputs it must explain, and the
// exact stream it writes.
#include "support/CodecFixture.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// The outcome of one run of the tool: status is its exit code, or -1 when the shell that ran it
// did not exit normally; out and err hold everything it wrote to stdout and stderr.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Wraps text in single quotes for the shell, writing each single quote inside it as '\'' (close
// the quote, an escaped quote, reopen), so "it's" becomes 'it'\''s'. Every argument and path goes
// through this, so spaces and quotes reach the tool as one word.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A run that hangs is ended after timeoutSeconds (and reports status 124).
ToolRun RenderTool(const TempDir& dir, const std::vector<std::string>& arguments,
                   int timeoutSeconds = 600) {
    // The command reads: timeout -k 5 N tool args >stdout 2>stderr </dev/null. timeout sends TERM
    // after N seconds and KILL five seconds later, and then exits with 124. Reading stdin from
    // /dev/null keeps the tool from waiting on a terminal.
    std::string command =
        "timeout -k 5 " + std::to_string(timeoutSeconds) + " " + Quote(TESSARO_RENDER_TOOL);
    for (const std::string& argument : arguments)
        command += " " + Quote(argument);
    // Every run writes the same two files in dir, so runs must follow one another, and each run's
    // output is read back before the next run starts.
    const std::string out = dir.Path("stdout.txt").string();
    const std::string err = dir.Path("stderr.txt").string();
    command += " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
    const int status = std::system(command.c_str());
    ToolRun run;
    // std::system returns a wait status. An exit code passes through; a status with no exit code,
    // such as -1 when the shell could not start, maps to -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

// The sample frames in the "data" chunk of a wave file the tool wrote; -1 without one.
int64_t WrittenFrames(const std::filesystem::path& path, int frameBytes) {
    // Walks the chunks from byte 12, past "RIFF", its size and "WAVE". Each chunk has a 4-byte id
    // and a little-endian 32-bit size. The declared size counts, not the bytes present: a data
    // size of 352800 with frameBytes 4 gives 88200.
    const auto bytes = ReadFile(path);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = static_cast<uint32_t>(bytes[at + 4]) | bytes[at + 5] << 8 |
                              bytes[at + 6] << 16 | static_cast<uint32_t>(bytes[at + 7]) << 24;
        if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4) == "data")
            return size / frameBytes;
        // A chunk with an odd size is followed by one pad byte, so a 5-byte chunk moves the walk
        // on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return -1;
}

// A 440 Hz sine at half of full scale, in the format's channels and rate. A 16-bit format takes
// the samples as they are. Any other width gets 8-bit unsigned bytes: the high byte plus 128, so
// 16384 becomes 192 and -16384 becomes 64.
std::vector<uint8_t> Tone(const WAVEFORMATEX& format, int frames) {
    const auto samples =
        ToInt16(SineFrames(frames, format.nChannels, format.nSamplesPerSec, 440, 0.5));
    if (format.wBitsPerSample == 16)
        return MakeWave(format, Bytes(samples));
    std::vector<uint8_t> bytes;
    for (int16_t sample : samples)
        bytes.push_back(static_cast<uint8_t>((sample >> 8) + 128));
    return MakeWave(format, bytes);
}

// Each case must exit with 1, put its message on stderr and write nothing to stdout.
TEST(RenderTool, RefusesOptionsAndFilesItCannotUseWithAClearMessage) {
    TempDir dir;
    const auto input = Tone(PcmFormat(2, 44100, 16), 4410);
    const std::string in = dir.Write("in.wav", input);
    // link.wav points at in.wav, so the case that names it as OUTPUT passes only if the tool
    // compares the files themselves, not their names.
    std::filesystem::create_symlink(in, dir.Path("link.wav"));
    std::filesystem::create_directory(dir.Path("folder"));
    const std::string out = dir.Path("out.wav").string();
    const std::string missing = dir.Path("missing.wav").string();
    const std::string folder = dir.Path("folder").string();

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The cases are: non-finite and negative --seconds; --loops past 65535, up to INT_MAX; OUTPUT
    // naming INPUT directly, through a link and at the reader stage; a missing file or a directory
    // as INPUT; --monitor with a stage other than chain; and a monitor log that names INPUT.
    const std::vector<Case> cases{
        {{"--seconds", "nan", in, out}, "invalid value for --seconds"},
        {{"--seconds", "inf", in, out}, "invalid value for --seconds"},
        {{"--seconds", "-1", in, out}, "invalid value for --seconds"},
        {{"--loops", "2147483647", in, out}, "--loops takes 0 to 65535"},
        {{"--loops", "100000", in, out}, "--loops takes 0 to 65535"},
        {{in, in}, "OUTPUT is the INPUT file"},
        {{in, dir.Path("link.wav").string()}, "OUTPUT is the INPUT file"},
        {{"--stage", "reader", in, in}, "OUTPUT is the INPUT file"},
        {{"--stage", "source", missing, out}, "cannot open " + missing + ": No such file"},
        {{"--stage", "chain", missing, out}, "cannot open " + missing + ": No such file"},
        {{"--stage", "chain", folder, out}, "cannot open " + folder + ": Is a directory"},
        {{"--stage", "reader", "--monitor", dir.Path("log.jsonl").string(), in, out},
         "--monitor needs the chain stage"},
        {{"--monitor", in, in, out}, "LOG.jsonl is the INPUT file"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RenderTool(dir, c.arguments);
        // Labels a failure with the first two arguments.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    // This runs after every case, including those whose OUTPUT named INPUT, so none of them may
    // have truncated or rewritten it.
    EXPECT_EQ(ReadFile(in), input) << "a refused run must leave its input as it was";
}

// The monitor log takes only a regular file or a new one, never OUTPUT by any name: a FIFO would
// hold the tool before it renders anything, a link would write where it points.
TEST(RenderTool, TheMonitorLogIsARegularFileAndNeverTheOutput) {
    TempDir dir;
    const std::string in = dir.Write("in.wav", Tone(PcmFormat(2, 44100, 16), 4410));
    const std::vector<uint8_t> kept{'k', 'e', 'p', 't'};
    // out.wav and target.jsonl hold four known bytes, so any write through a refused log path
    // shows up in the checks at the end.
    const std::string out = dir.Write("out.wav", kept);
    // hard.jsonl shares out.wav's file under another name. Only a check of file identity, not of
    // path, can refuse it.
    std::filesystem::create_hard_link(out, dir.Path("hard.jsonl"));
    const std::string target = dir.Write("target.jsonl", kept);
    std::filesystem::create_symlink(target, dir.Path("link.jsonl"));
    const std::string fifo = dir.Path("fifo.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // sub exists so that sub/../fresh.wav names fresh.wav by another path. fresh.wav does not
    // exist yet, so the tool cannot compare two existing files there.
    std::filesystem::create_directory(dir.Path("sub"));
    const std::string fresh = dir.Path("fresh.wav").string();

    struct Case {
        std::string log;
        std::string output;
        std::string message;
    };
    // The cases are: the log named as OUTPUT, a hard link to OUTPUT, a new file named two ways, a
    // symbolic link and a FIFO. The last two give "other.wav" as OUTPUT, so only the log's kind
    // can be refused.
    const std::vector<Case> cases{
        {out, out, "it is the same file as " + out},
        {dir.Path("hard.jsonl").string(), out, "it is the same file as " + out},
        {fresh, dir.Path("sub/../fresh.wav").string(), "it is the same file"},
        {dir.Path("link.jsonl").string(), dir.Path("other.wav").string(), "symbolic link"},
        {fifo, dir.Path("other.wav").string(), "FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // A FIFO without a reader used to hold the tool for ever: a minute ends such a run.
        const ToolRun run = RenderTool(dir, {"--monitor", c.log, in, c.output}, 60);
        EXPECT_EQ(run.status, 1);
        // The message must name the log path and give the reason, which the next check looks for.
        EXPECT_NE(run.err.find("cannot write " + c.log), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    // No refused run may write anything: not to OUTPUT, not through the link's target, and it may
    // not create fresh.wav.
    EXPECT_EQ(ReadFile(out), kept);
    EXPECT_EQ(ReadFile(target), kept);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

// One line of the --monitor log.
struct MonitorLine {
    // The line's t_ms field, in milliseconds.
    double ms;
    // The meter's level; 0 is rest.
    int level;
    // Brightness of the bass, middle and treble lights of the left and the right light show.
    std::array<std::array<int, 3>, 2> lights;
};

// Parses each line with a fixed pattern, so the tool's exact spacing and key order must match. A
// line that yields fewer than eight fields is reported as a failure, but it is still kept, with
// the fields not read left at zero.
std::vector<MonitorLine> ReadMonitorLog(const std::filesystem::path& path) {
    std::vector<MonitorLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        MonitorLine line{};
        // References into the two arrays of lights, so sscanf writes into them directly.
        auto& [left, right] = line.lights;
        if (std::sscanf(text.c_str(),
                        "{\"t_ms\":%lf, \"level\":%d, \"lights\":[[%d,%d,%d],[%d,%d,%d]]}",
                        &line.ms, &line.level, &left[0], &left[1], &left[2], &right[0], &right[1],
                        &right[2]) != 8)
            ADD_FAILURE() << "unreadable log line: " << text;
        lines.push_back(line);
    }
    return lines;
}

TEST(RenderTool, TheMonitorLogFollowsWhatIsHeard) {
    // Two seconds of silence, half a second of a tone at half of full scale, then silence.
    TempDir dir;
    constexpr int kRate = 44100;
    // 44100 × 2 frames × 2 channels: 176400 zero samples, the two seconds of stereo silence.
    std::vector<int16_t> samples(static_cast<std::size_t>(kRate) * 2 * 2);
    const auto burst = ToInt16(SineFrames(kRate / 2, 2, kRate, 1000, 0.5));
    samples.insert(samples.end(), burst.begin(), burst.end());
    // Adds 88200 more zero samples, one second of silence, so the file lasts 3.5 s and the burst
    // runs from 2000 to 2500 ms.
    samples.resize(samples.size() + static_cast<std::size_t>(kRate) * 2);
    const std::string in =
        dir.Write("burst.wav", MakeWave(PcmFormat(2, kRate, 16), Bytes(samples)));
    const auto log = dir.Path("monitor.jsonl");

    // --realtime makes the log's times follow playback, which the 2000 ms rise check depends on.
    const ToolRun run = RenderTool(
        dir, {"--realtime", "--monitor", log.string(), in, dir.Path("out.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<MonitorLine> lines = ReadMonitorLog(log);
    // More than 100 lines over 3.5 s of audio.
    ASSERT_GT(lines.size(), 100u) << "the connector triggers many times a second";

    // The meter rests through the silence and rises with the burst, within 25 ms of 2 s (the
    // thread sanitizer's instrumented tool runs several times slower and is given more).
#if defined(__SANITIZE_THREAD__)
    constexpr double kRiseBoundMs = 60;
#else
    constexpr double kRiseBoundMs = 25;
#endif
    // rise ends at the first line whose level is not 0.
    std::size_t rise = 0;
    while (rise < lines.size() && lines[rise].level == 0)
        ++rise;
    ASSERT_LT(rise, lines.size()) << "the meter never rose";
    EXPECT_NEAR(lines[rise].ms, 2000, kRiseBoundMs);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GE(lines[i].ms, lines[i - 1].ms) << "the log's time goes forward";

    // It shows the tone while it sounds and falls back to rest after it: the averaging of ten
    // chunks and a decay that keeps a hundredth of the level per chunk take a few milliseconds.
    int during = 0, after = -1;
    // The windows keep 100 ms clear of each edge of the burst: 2100 to 2400 inside it, 2600 to
    // 3400 after it and before the file ends at 3500.
    for (const MonitorLine& line : lines) {
        if (line.ms > 2100 && line.ms < 2400)
            during = std::max(during, line.level);
        if (line.ms > 2600 && line.ms < 3400)
            after = std::max(after, line.level);
    }
    EXPECT_GE(during, 40) << "a tone at half of full scale";
    EXPECT_EQ(after, 0) << "the meter falls back after the burst";
}

TEST(RenderTool, TheMonitorLogLightsTheBandOfEachToneOnItsChannel) {
    // One second each, at -12 dBFS: 60 Hz on the left, 700 Hz on the right, 5 kHz on the left.
    TempDir dir;
    constexpr int kRate = 44100;
    struct Segment {
        double hz;
        std::size_t channel;
        std::size_t band; // 0 bass, 1 middle, 2 treble
    };
    const std::vector<Segment> segments = {{60, 0, 0}, {700, 1, 1}, {5000, 0, 2}};
    std::vector<int16_t> samples;
    for (const Segment& segment : segments) {
        // One second of mono tone at 0.25 of full scale. It is interleaved below onto the
        // segment's channel, with zeros on the other channel.
        const auto tone = ToInt16(SineFrames(kRate, 1, kRate, segment.hz, 0.25));
        for (int16_t sample : tone) {
            samples.push_back(segment.channel == 0 ? sample : int16_t{0});
            samples.push_back(segment.channel == 1 ? sample : int16_t{0});
        }
    }
    const std::string in =
        dir.Write("tones.wav", MakeWave(PcmFormat(2, kRate, 16), Bytes(samples)));
    const auto log = dir.Path("monitor.jsonl");

    const ToolRun run = RenderTool(
        dir, {"--realtime", "--monitor", log.string(), in, dir.Path("out.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<MonitorLine> lines = ReadMonitorLog(log);

    // Well inside each second, after the previous tone's lights have fallen dark: the tone's
    // channel lights its band's light at least as brightly as the others, the other channel
    // stays dark.
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const Segment& segment = segments[s];
        SCOPED_TRACE(std::to_string(segment.hz) + " Hz");
        // The brightness of each of the tone channel's three lights, one value per line in the
        // window.
        std::array<std::vector<int>, 3> lit;
        int darkest = 0, count = 0;
        for (const MonitorLine& line : lines) {
            // Segment s occupies seconds s to s + 1. Only 450 to 950 ms into it counts, so the
            // previous tone's lights have had time to fall dark and the segment's end is kept out.
            const double into = line.ms - 1000.0 * static_cast<double>(s);
            if (into < 450 || into > 950)
                continue;
            ++count;
            for (std::size_t light = 0; light < 3; ++light) {
                lit[light].push_back(line.lights[segment.channel][light]);
                // The brightest light seen on the other channel, which must stay 0.
                darkest = std::max(darkest, line.lights[1 - segment.channel][light]);
            }
        }
        ASSERT_GT(count, 50) << "the connector triggers many times a second";
        EXPECT_EQ(darkest, 0) << "the other channel's lights stay dark";
        std::array<int, 3> median{};
        for (std::size_t light = 0; light < 3; ++light) {
            std::sort(lit[light].begin(), lit[light].end());
            // Takes element size / 2 of the sorted values, the upper median when the count is
            // even: with 60 values, index 30.
            median[light] = lit[light][lit[light].size() / 2];
        }
        // The band's light must be brighter than 100 and no dimmer than either of the other two.
        EXPECT_GT(median[segment.band], 100);
        for (std::size_t light = 0; light < 3; ++light)
            EXPECT_GE(median[segment.band], median[light]) << "light " << light;
    }
}

TEST(RenderTool, TheChainStageWritesEveryFrameOfTheFileAndNoMore) {
    TempDir dir;
    struct Case {
        WAVEFORMATEX format;
        int frames;
        int loops;
        // The mix is always 44100 Hz 16-bit stereo, so WrittenFrames uses 4 bytes a frame. 44100
        // mono frames at 22050 Hz last 2 s and give 88200 frames. Two loops play the file three
        // times: 13230 frames.
        int64_t expected; // frames of the 44100 Hz mix
    };
    const std::vector<Case> cases{
        {PcmFormat(2, 44100, 16), 88200, 0, 88200},
        {PcmFormat(2, 44100, 16), 1024, 0, 1024}, // ends on a whole source block
        {PcmFormat(2, 44100, 16), 4410, 2, 3 * 4410},
        {PcmFormat(1, 22050, 16), 44100, 0, 88200},
        {PcmFormat(1, 44100, 8), 88200, 0, 88200},
        {PcmFormat(1, 44100, 8), 16, 0, 16}, // shorter than any block of the chain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format.nSamplesPerSec) + " Hz, " +
                     std::to_string(c.format.nChannels) + " channels, " +
                     std::to_string(c.format.wBitsPerSample) + " bits, " +
                     std::to_string(c.frames) + " frames, loops " + std::to_string(c.loops));
        // Each case overwrites the same in.wav and out.wav.
        const std::string in = dir.Write("in.wav", Tone(c.format, c.frames));
        const std::string out = dir.Path("out.wav").string();
        const ToolRun run = RenderTool(dir, {"--loops", std::to_string(c.loops), in, out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(WrittenFrames(out, 4), c.expected);
        // The tool's stdout must report the same frame count as "frames":N followed by a comma.
        EXPECT_NE(run.out.find("\"frames\":" + std::to_string(c.expected) + ","), std::string::npos)
            << run.out;
    }
}

// The 16-bit samples of the "data" chunk of a wave file the tool wrote.
std::vector<int16_t> WrittenSamples(const std::filesystem::path& path) {
    // The same chunk walk as WrittenFrames. It copies min(declared size, bytes left) / 2 samples
    // as they lie in the file, so a size that claims more than the file holds yields only what is
    // there.
    const auto bytes = ReadFile(path);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = static_cast<uint32_t>(bytes[at + 4]) | bytes[at + 5] << 8 |
                              bytes[at + 6] << 16 | static_cast<uint32_t>(bytes[at + 7]) << 24;
        if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4) == "data") {
            std::vector<int16_t> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// 10·log10 of the mean square, in decibels relative to one step squared. {3, -4} gives
// 10·log10(12.5) ≈ 11 dB. The max with 1 avoids dividing by zero; an empty vector gives log10(0).
// The test compares only the difference between two of these values.
double RmsDb(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t sample : samples)
        sum += static_cast<double>(sample) * sample;
    return 10 * std::log10(sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
}

TEST(RenderTool, TheEffectStageKeepsAQuietTonesLevelAndHoldsLoudInputBelowTheCeiling) {
    TempDir dir;
    // The registry the tool writes the effect's defaults to, and the module reads them from.
    const std::string config = dir.Path("config").string();
    // Points XDG_CONFIG_HOME into the temporary directory so the effect's registry is written
    // there. The old value is kept to be put back at the end.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    const std::string restore = previous != nullptr ? previous : "";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    constexpr int kRate = 44100;
    // 10^(-20/20) = 0.1 of full scale.
    const double quiet = std::pow(10.0, -20.0 / 20); // -20 dBFS
    const auto tone = ToInt16(SineFrames(kRate * 2, 2, kRate, 1000, quiet));
    std::vector<int16_t> square(static_cast<std::size_t>(kRate) * 2 * 2);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 2 / 22) % 2 == 0 ? 32767 : -32768;
    const std::string toneIn =
        dir.Write("tone.wav", MakeWave(PcmFormat(2, kRate, 16), Bytes(tone)));
    const std::string squareIn =
        dir.Write("square.wav", MakeWave(PcmFormat(2, kRate, 16), Bytes(square)));

    const ToolRun toneRun =
        RenderTool(dir, {"--effect", "on", toneIn, dir.Path("tone-out.wav").string()});
    ASSERT_EQ(toneRun.status, 0) << toneRun.err;
    const std::vector<int16_t> toneOut = WrittenSamples(dir.Path("tone-out.wav"));
    // The effect stage must give back exactly as many samples as it was given.
    ASSERT_EQ(toneOut.size(), tone.size());
    // The second second: the enhancer's followers have settled.
    const std::vector<int16_t> settledIn(tone.begin() + kRate * 2, tone.end());
    const std::vector<int16_t> settledOut(toneOut.begin() + kRate * 2, toneOut.end());
    EXPECT_NEAR(RmsDb(settledOut), RmsDb(settledIn), 2.0);

    const ToolRun squareRun =
        RenderTool(dir, {"--effect", "on", squareIn, dir.Path("square-out.wav").string()});
    ASSERT_EQ(squareRun.status, 0) << squareRun.err;
    const std::vector<int16_t> squareOut = WrittenSamples(dir.Path("square-out.wav"));
    ASSERT_FALSE(squareOut.empty());
    int peak = 0;
    for (int16_t sample : squareOut)
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    // 32767 × 10^(-0.5/20) ≈ 30934, which is -0.5 dBFS.
    EXPECT_LE(peak, 30934) << "above -0.5 dBFS";

    EXPECT_TRUE(std::filesystem::exists(config + "/tessaro/registry.sqlite"))
        << "the effect's defaults were not written";
    if (previous != nullptr)
        ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(RenderTool, TheReaderStageKeepsACompressedFormatWhole) {
    TempDir dir;
    // 4000 stereo frames at 22050 Hz, encoded as IMA ADPCM in 512-byte blocks.
    const auto samples = ToInt16(SineFrames(4000, 2, 22050, 440, 0.5));
    const Encoded ima = EncodeImaWav(samples, 2, 22050, 512);
    const std::string in = dir.Write("ima.wav", WaveImage(ima.format, ima.data));
    const std::string out = dir.Path("out.wav").string();
    const ToolRun run = RenderTool(dir, {"--stage", "reader", in, out});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto written = ReadFile(out);
    // The body of the first chunk starts at byte 20: 12 bytes of RIFF header and 8 of chunk
    // header. The check requires the output's first chunk to be a format record that matches the
    // input's byte for byte.
    ASSERT_GE(written.size(), 20 + ima.format.bytes.size());
    const std::vector<uint8_t> format(written.begin() + 20,
                                      written.begin() + 20 +
                                          static_cast<std::ptrdiff_t>(ima.format.bytes.size()));
    EXPECT_EQ(format, ima.format.bytes);
}

// The bytes of the "data" chunk of a wave file the tool wrote.
std::vector<uint8_t> WrittenData(const std::filesystem::path& path) {
    // The same chunk walk as WrittenFrames, returning the data bytes clipped at the end of the
    // file.
    const auto bytes = ReadFile(path);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = static_cast<uint32_t>(bytes[at + 4]) | bytes[at + 5] << 8 |
                              bytes[at + 6] << 16 | static_cast<uint32_t>(bytes[at + 7]) << 24;
        const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8;
        if (std::string(data - 8, data - 4) == "data")
            return {data, data + std::min<std::ptrdiff_t>(size, bytes.end() - data)};
        at += 8 + size + (size & 1);
    }
    return {};
}

// Overwrites only the block size and the byte rate, which gives headers whose layout fields
// disagree with their channels and bits.
WAVEFORMATEX WithLayout(WAVEFORMATEX format, uint16_t blockAlign, uint32_t avgBytes) {
    format.nBlockAlign = blockAlign;
    format.nAvgBytesPerSec = avgBytes;
    return format;
}

// Little-endian bytes of value: 8000 becomes 40 1F 00 00.
std::vector<uint8_t> Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

TEST(RenderTool, TheReaderAndSourceStagesRefuseDamagedHeadersAndNoise) {
    TempDir dir;
    const WAVEFORMATEX mono16 = PcmFormat(1, 8000, 16);
    const auto ramp = RampBytes(4000);
    // The first 16 bytes of the header, the plain PCM format body.
    const std::vector<uint8_t> pcmChunk(reinterpret_cast<const uint8_t*>(&mono16),
                                        reinterpret_cast<const uint8_t*>(&mono16) + 16);
    const FormatRecord ima =
        MakeRecord(WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4, 65535, 4055, {0xF9, 0x01});
    const FormatRecord ms =
        MakeRecord(WAVE_FORMAT_ADPCM, 1, 8000, 4, 65535, 4096,
                   MsExtra(500, {MsCoefficients.begin(), MsCoefficients.end()}));
    std::vector<uint8_t> mpegExtra;
    for (int value : {1, 2, 0, 418, 1, 1393})
        Put16(mpegExtra, value);
    FormatRecord extensibleMp3 = ExtensibleRecord(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 3);
    const uint32_t mp3Rate = 16000;
    const uint16_t mp3Block = 1;
    // In the standard header layout, offset 8 holds the byte rate and offset 12 the block size.
    // Both are set here in the host's byte order.
    std::memcpy(extensibleMp3.bytes.data() + 8, &mp3Rate, sizeof mp3Rate);
    std::memcpy(extensibleMp3.bytes.data() + 12, &mp3Block, sizeof mp3Block);
    // Five channels of MS ADPCM in blocks of 256 × 5 = 1280 bytes.
    const Encoded fiveChannels =
        EncodeMsAdpcm(ToInt16(SineFrames(8000, 5, 8000, 440, 0.5)), 5, 8000, 256 * 5);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
    };
    // Going by their names, the cases give chunk sizes that overrun the file, a format chunk past
    // the end, two format chunks, block sizes and byte rates at extremes, ramp bytes labelled as
    // MPEG audio, and MS ADPCM with five channels.
    const std::vector<Case> cases{
        {"huge cue", RiffBuilder()
                         .Format(mono16)
                         .Chunk("cue ", RampBytes(28), 0xFFFFFF00)
                         .Chunk("data", ramp)
                         .Build()},
        {"huge LIST", RiffBuilder()
                          .Format(mono16)
                          .Chunk("LIST", {'I', 'N', 'F', 'O'}, 0xFFFFFF00)
                          .Chunk("data", ramp)
                          .Build()},
        {"huge fact", RiffBuilder()
                          .Format(ima.header(), ima.extra())
                          .Chunk("fact", Le32(8000), 0xFFFFFF00)
                          .Chunk("data", ramp)
                          .Build()},
        {"fmt past the end",
         RiffBuilder().Chunk("fmt ", pcmChunk, 0x100000).Chunk("data", ramp).Build()},
        {"two formats",
         RiffBuilder().Format(mono16).Format(PcmFormat(2, 44100, 16)).Chunk("data", ramp).Build()},
        {"IMA ADPCM block 65535", WaveImage(ima, ramp)},
        {"MS ADPCM block 65535", WaveImage(ms, ramp)},
        {"A-law byte rate 0xFFFFFFF0",
         WaveImage(MakeRecord(WAVE_FORMAT_ALAW, 1, 8000, 8, 1, 0xFFFFFFF0), ramp)},
        {"noise as MPEG layer 2",
         WaveImage(MakeRecord(WAVE_FORMAT_MPEG, 2, 44100, 0, 418, 16000, mpegExtra),
                   RampBytes(20000))},
        {"noise as MPEG layer 3",
         WaveImage(MakeRecord(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 1, 16000, mpegExtra),
                   RampBytes(20000))},
        {"noise as extensible MPEG layer 3", WaveImage(extensibleMp3, RampBytes(20000))},
        {"MS ADPCM with 5 channels", WaveImage(fiveChannels.format, fiveChannels.data)},
    };
    const std::string out = dir.Path("out.wav").string();
    for (const Case& c : cases) {
        const std::string in = dir.Write("in.wav", c.image);
        // Each damaged image must be refused by both stages with status 1. The source stage may
        // give its own message instead of the reader's.
        for (const char* stage : {"reader", "source"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + stage + " stage");
            const ToolRun run = RenderTool(dir, {"--stage", stage, in, out});
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_TRUE(run.err.find("Invalid wave file...") != std::string::npos ||
                        (std::string(stage) == "source" &&
                         run.err.find("This is not a valid Audiofile") != std::string::npos))
                << run.err;
        }
    }
}

// Headers that misstate sizes or layout must still give exactly the data's frames, and at the
// reader stage exactly its bytes.
TEST(RenderTool, HeadersWrittenWrongPlayEveryFrameOfTheDataAndNothingElse) {
    TempDir dir;
    const WAVEFORMATEX mono8 = PcmFormat(1, 8000, 8);
    // A LIST body of "INFO" followed by an ISFT subchunk of 6 bytes.
    const std::vector<uint8_t> info = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 6,
                                       0,   0,   0,   'E', 'd', 'i', 't', 'o', 'r'};
    struct Case {
        const char* name;
        std::vector<uint8_t> data; // a counting ramp, played exactly by the reader
        std::vector<uint8_t> image;
        int frameBytes;
    };
    const auto ramp8 = RampBytes(8000);
    const auto odd8 = RampBytes(8001);
    const auto ramp24 = RampBytes(9 * 1001);
    const auto ramp16 = RampBytes(8000);
    // The second case's RIFF size is 4 + 24 + 8 + 8001 + 1 pad byte = 8038, so the junk after the
    // data lies past it.
    const std::vector<Case> cases{
        // RIFF size 4 + fmt + data: the LIST behind the data lies past it.
        {"LIST appended past the RIFF size", ramp8,
         RiffBuilder().Format(mono8).Chunk("data", ramp8).Chunk("LIST", info).Build(8036), 1},
        {"block size and byte rate 0, junk past the RIFF size", odd8,
         RiffBuilder()
             .Format(WithLayout(mono8, 0, 0))
             .Chunk("data", odd8)
             .Raw(RampBytes(2667, 3))
             .Build(8038),
         1},
        {"24-bit three channels with a 4-byte block", ramp24,
         MakeWave(WithLayout(PcmFormat(3, 8000, 24), 4, 32000), ramp24), 9},
        {"16-bit with a 65535-byte block", ramp16,
         MakeWave(WithLayout(PcmFormat(1, 8000, 16), 65535, 16000), ramp16), 2},
    };
    const std::string out = dir.Path("out.wav").string();
    for (const Case& c : cases) {
        const std::string in = dir.Write("in.wav", c.image);
        // Data bytes over frame bytes: 9009 / 9 = 1001 frames for the 24-bit case, despite its
        // header's 4-byte block; 8000 / 2 = 4000 for the 16-bit one.
        const int64_t frames = static_cast<int64_t>(c.data.size()) / c.frameBytes;
        for (const char* stage : {"reader", "source"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + stage + " stage");
            const ToolRun run = RenderTool(dir, {"--stage", stage, in, out});
            EXPECT_EQ(run.status, 0) << run.err;
            // A run that failed has no output worth checking.
            if (run.status != 0)
                continue;
            EXPECT_NE(run.out.find("\"frames\":" + std::to_string(frames) + ","), std::string::npos)
                << run.out;
            // The source shapes the edges with its envelope; the reader hands on the bytes.
            if (std::string(stage) == "reader") {
                EXPECT_EQ(WrittenData(out), c.data);
            }
        }
    }
}

} // namespace

// ---- long renders ---------------------------------------------------------------------------

// A run of the tool with resource limits of its own; its peak resident memory as well.
struct LimitedRun {
    int status = -1; // the exit status, -1 when a signal ended the run
    std::string err;
    // The child's peak resident set from wait4, in kilobytes on Linux.
    long maxResidentKb = 0;
};

struct Limits {
    // Unlimited by default, so passing {} runs the tool without limits.
    rlim_t addressSpaceBytes = RLIM_INFINITY;
    rlim_t fileBytes = RLIM_INFINITY;
};

// Forks and execs the tool without a shell, so wait4 returns the tool's own resource use. An
// ignored SIGXFSZ, the rlimits and the pending alarm all carry over through execv.
LimitedRun RunLimited(const TempDir& dir, const std::vector<std::string>& arguments,
                      Limits limits) {
    const std::string err = dir.Path("limited-stderr.txt").string();
    std::vector<std::string> argv{TESSARO_RENDER_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers point into argv's strings, so argv must stay alive and unchanged until execv.
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nullFd = ::open("/dev/null", O_RDWR);
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(errFd, 2);
        // A file past its limit fails its write instead of ending the program.
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft and the hard limit are set alike, so the tool cannot raise either.
        const rlimit as{limits.addressSpaceBytes, limits.addressSpaceBytes};
        const rlimit fsize{limits.fileBytes, limits.fileBytes};
        ::setrlimit(RLIMIT_AS, &as);
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        ::alarm(300); // a run that hangs ends
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    LimitedRun run;
    int status = 0;
    rusage usage{};
    // If fork or wait4 fails, the run comes back with status -1, an empty err and 0 kB.
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child)
        return run;
    // A run ended by the alarm's SIGALRM or by any other signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadText(err);
    run.maxResidentKb = usage.ru_maxrss;
    return run;
}

// The chain's stream goes to OUTPUT as it is rendered: five minutes of it (53 MB) take no more
// memory than a second does, and the file holds every frame.
TEST(RenderTool, ALongRenderStreamsToTheFileInTheMemoryOfAShortOne) {
    TempDir dir;
    const std::string in = dir.Write("in.wav", Tone(PcmFormat(2, 44100, 16), 44100));
    const std::string out = dir.Path("out.wav").string();
    // The short run renders one second. Its peak memory is the baseline the long run is compared
    // with.
    const LimitedRun shortRun = RunLimited(dir, {"--seconds", "1", in, out}, {});
    ASSERT_EQ(shortRun.status, 0) << shortRun.err;
    // 65535 loops of a one-second file, cut at 300 s by --seconds.
    const LimitedRun longRun =
        RunLimited(dir, {"--loops", "65535", "--seconds", "300", in, out}, {});
    ASSERT_EQ(longRun.status, 0) << longRun.err;
    // 300 × 44100 = 13,230,000 frames.
    EXPECT_EQ(WrittenFrames(out, 4), 300 * 44100);
    // A 44-byte header plus 13,230,000 × 4 bytes: 52,920,044 bytes.
    EXPECT_EQ(std::filesystem::file_size(out), 44u + 300u * 44100u * 4u);
    // 24 × 1024 kB is 24 MiB of growth allowed over the one-second render.
    EXPECT_LT(longRun.maxResidentKb, shortRun.maxResidentKb + 24 * 1024)
        << "the render was held in memory";
}

// A render that cannot go on (OUTPUT cannot grow, memory is short) ends with the reason and
// status 1 while the device runs, and leaves no half-written OUTPUT. With an address space of
// 600 MB the endless render used to run out of memory for its capture and crash while the
// device still wrote into what had been freed.
TEST(RenderTool, ARenderThatCannotGoOnEndsWithItsReasonWhileTheDeviceRuns) {
    TempDir dir;
    const std::string in = dir.Write("in.wav", Tone(PcmFormat(2, 44100, 16), 44100));
    const std::string out = dir.Path("out.wav").string();
    Limits limits;
    // 64 × 2^20 = 67,108,864 bytes. At 176,400 bytes a second of 44.1 kHz 16-bit stereo, that is
    // about 380 s.
    limits.fileBytes = 64 << 20; // six minutes of the mix
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than this for their own books.
    limits.addressSpaceBytes = rlim_t{600} << 20;
#endif
    // Without --seconds, 65535 loops of one second would run about eighteen hours, so the file
    // limit ends the render first.
    const LimitedRun run = RunLimited(dir, {"--loops", "65535", in, out}, limits);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("tessaro-render: Error writing the output file"), std::string::npos)
        << run.err;
    // Neither sanitizer may report anything while the render ends.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    // A render that failed must remove the OUTPUT it had begun.
    EXPECT_FALSE(std::filesystem::exists(out));
}
