// The plugin as the registry sees it: descriptor, its folder of plugins
// only, factories with their metadata, rank, pad templates and debug
// categories; registration stopping at the first failure; file-name
// properties; unknown property ids.
#include "gst_test_env.h"
#include "ruvo_register.h"

#include <gst/base/gstbasetransform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Looks the plugin up in the registry built from GST_PLUGIN_PATH and loads it. The lookup's
// reference is dropped once gst_plugin_load has returned its own, which the caller must unref.
// Returns null when the registry has no such plugin.
GstPlugin* LoadPlugin() {
    InitGstForTests();
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "ruvoaudio");
    if (plugin == nullptr)
        return nullptr;
    GstPlugin* loaded = gst_plugin_load(plugin);
    gst_object_unref(plugin);
    return loaded;
}

TEST(PluginRegistration, Descriptor) {
    GstPlugin* plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_name(plugin), "ruvoaudio");
    // The expected description contains literal double quotes, and the comparison is exact.
    EXPECT_STREQ(gst_plugin_get_description(plugin), "\"HARNVIK Audio Elements\"");
    EXPECT_STREQ(gst_plugin_get_version(plugin), "0.10.1");
    EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
    EXPECT_STREQ(gst_plugin_get_source(plugin), "gst-plugins-ruvo");
    EXPECT_STREQ(gst_plugin_get_package(plugin), "HARNVIK GStreamer Plugins");
    EXPECT_STREQ(gst_plugin_get_origin(plugin), "HARNVIK Telecom");
    const std::string file = gst_plugin_get_filename(plugin);
    // Only the base name is compared, since the folder depends on the build.
    EXPECT_EQ(file.substr(file.rfind('/') + 1), "libruvoaudio.so");
    gst_object_unref(plugin);
}

// GST_PLUGIN_PATH points at the plugin's folder, and GStreamer takes every
// shared library there for a plugin: the folder holds plugins only.
TEST(PluginRegistration, ThePluginFolderHoldsOnlyPlugins) {
    InitGstForTests();
    // Every entry is collected, not just shared libraries, so any stray file is caught.
    GDir* dir = g_dir_open(PluginDir().c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr) << PluginDir();
    std::vector<std::string> names;
    while (const gchar* name = g_dir_read_name(dir))
        names.push_back(name);
    g_dir_close(dir);
    // The vector comparison fails on an extra entry as well as on a missing plugin file.
    EXPECT_EQ(names, std::vector<std::string>{"libruvoaudio.so"});
    for (const std::string& name : names) {
        GError* error = nullptr;
        gchar* path = g_build_filename(PluginDir().c_str(), name.c_str(), nullptr);
        // Each entry is also loaded directly, so a file that is present but fails to load reports
        // GStreamer's own error text.
        GstPlugin* plugin = gst_plugin_load_file(path, &error);
        g_free(path);
        EXPECT_NE(plugin, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (plugin != nullptr)
            gst_object_unref(plugin);
    }
}

// One row per transform factory: its registered name, GType name, three metadata strings, debug
// category name and description, and the caps expected on both pad templates.
struct FactoryIdentity {
    const char* factory;
    const char* type;
    const char* long_name;
    const char* klass;
    const char* description;
    const char* debug_category;
    const char* debug_description;
    const char* caps;
};

// Caps are written in the serialised form gst_caps_from_string parses, and are compared as caps
// rather than as text. This one has two structures: float at two rates and 16-bit integer at four,
// each allowing one or two channels.
const char kConvertible[] =
    "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int){ 32000, 48000 }, "
    "channels=(int)[ 1, 2 ]; audio/x-raw, format=(string)S16LE, layout=(string)interleaved, "
    "rate=(int){ 8000, 16000, 32000, 48000 }, channels=(int)[ 1, 2 ]";
const char kFloatMono[] = "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, "
                          "rate=(int)48000, channels=(int)1";

const char kVideoMark[] = "video/x-raw, format=(string){ I420, YV12 }, width=(int)[ 1, max ], "
                          "height=(int)[ 1, max ], framerate=(fraction)[ 0/1, max ]";
// Unlike kVideoMark's open ranges, this fixes a single frame size and format.
const char kReplayFrame[] = "video/x-raw, format=(string)I420, width=(int)280, height=(int)176, "
                            "framerate=(fraction)[ 0/1, max ]";

// The two video filters carry short texts of their own: GStreamer registers
// no factory with empty metadata.
const FactoryIdentity kFactories[] = {
    {"ruvovideodetect", "RuvoVideoDetect", "Video detect", "Filter/Video",
     "Reads latency marks from video frames", "videodetect", "Video detect", kVideoMark},
    {"ruvovideomark", "RuvoVideoMark", "Video mark", "Filter/Video",
     "Paints latency marks into video frames", "videomark", "Video mark", kVideoMark},
    {"brekkovideomark", "BrekkoVideoMark", "HARNVIK TELECOM  VideoMarkor", "Probing / ",
     "VideoMarker", "brekkovideomark", "HARNVIK TELECOM VideoMarkor", kReplayFrame},
    {"ruvoaudiodetect", "RuvoAudioDetect", "HARNVIK TELECOM  AudioDetector", "Probing / ",
     "AudioDetector", "ruvoaudiodetect", "HARNVIK TELECOM AudioDetector", kFloatMono},
    {"ruvoaudiomark", "RuvoAudioMark", "HARNVIK TELECOM  AudioMarker", "Probing / ", " AudioMarker",
     "ruvoaudiomark", "HARNVIK TELECOM AudioMarkor", kFloatMono},
    {"ruvodetect", "RuvoDetect", "HARNVIK TELECOM  Detector", "Probing / ", "Detector",
     "ruvodetect", "HARNVIK TELECOM Detector", "ANY"},
    {"ruvoaudioconvert", "RuvoAudioconvert", "HARNVIK TELECOM Audio Converter and Resampler",
     "Processing/Audio", "Converting and Resampling to and from 48, 16 and 8 KHz, int and float",
     "ruvo_audioconvert", "RUVO audio resampling and conversion element", kConvertible},
    {"ruvodtmfadd", "RuvoDTMFAdd", "HARNVIK TELECOM DTMFAdder", "Probing / ", " DTMFAdder",
     "ruvodtmfadder", "HARNVIK TELECOM DTMF Adder", kFloatMono},
    {"ruvoqeltravad", "RuvoQeltraVad", "QELTRA Voice Activity Detection", "Processing/Audio",
     "Detecting voice activity in an audio-stream", "RuvoQeltraVad",
     "QELTRA Voice Activity Detector", kFloatMono},
};

TEST(PluginRegistration, FactoriesTemplatesAndDebugCategories) {
    // The expected caps name LE formats, so the test compiles only on little-endian hosts.
    static_assert(G_BYTE_ORDER == G_LITTLE_ENDIAN, "the expected caps are little-endian");
    GstPlugin* plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr);
    for (const FactoryIdentity& f : kFactories) {
        // A new reference, released after the template checks.
        GstElementFactory* factory = gst_element_factory_find(f.factory);
        ASSERT_NE(factory, nullptr) << f.factory;
        // Rank none keeps auto-plugging elements from choosing these factories on their own.
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), GST_RANK_NONE);
        // Metadata are compared exactly, so the doubled spaces, leading spaces and trailing " / "
        // in the table rows are part of the expectation.
        EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME),
                     f.long_name);
        EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
                     f.klass);
        EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION),
                     f.description);
        GType type = gst_element_factory_get_element_type(factory);
        EXPECT_STREQ(g_type_name(type), f.type);
        // g_type_is_a accepts any descendant of GstBaseTransform, not only direct subclasses.
        EXPECT_TRUE(g_type_is_a(type, GST_TYPE_BASE_TRANSFORM)) << f.factory;

        std::vector<std::string> names;
        GstCaps* expected = gst_caps_from_string(f.caps);
        // Each static template must be an always pad whose caps equal the row's caps, so sink and
        // src carry identical caps.
        for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l;
             l = l->next) {
            auto* t = static_cast<GstStaticPadTemplate*>(l->data);
            names.push_back(t->name_template);
            EXPECT_EQ(t->presence, GST_PAD_ALWAYS);
            GstCaps* caps = gst_static_caps_get(&t->static_caps);
            EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << f.factory << " " << t->name_template;
            gst_caps_unref(caps);
        }
        gst_caps_unref(expected);
        // Sorting makes the comparison independent of the order the templates were added.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"sink", "src"})) << f.factory;
        gst_object_unref(factory);

        // The video filters create their categories when their class is
        // first initialised.
        g_type_class_unref(g_type_class_ref(type));
        // Taking and dropping a class reference runs class initialisation without creating an
        // element, so every category exists before the lookup. The name is the category's, which
        // can differ from the factory's: ruvo_audioconvert for ruvoaudioconvert.
        GstDebugCategory* cat = _gst_debug_get_category(f.debug_category);
        ASSERT_NE(cat, nullptr) << f.debug_category;
        EXPECT_STREQ(gst_debug_category_get_description(cat), f.debug_description);
        // Colour 0 means the category was created without colour flags.
        EXPECT_EQ(gst_debug_category_get_color(cat), 0u);
    }
    gst_object_unref(plugin);
}

// The voice-activity splitter is a plain element whose class carries only
// "sink" and "src"; each instance adds a third pad, "src_nonspeech", for
// comfort-noise frames.
TEST(PluginRegistration, DravonVadIdentityAndPads) {
    GstPlugin* plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr);
    GstElementFactory* factory = gst_element_factory_find("dravonvad");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), GST_RANK_NONE);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME),
                 "DRAVON Voice Activity Detector");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Filter");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION),
                 "Splits speech and non-speech onto two source pads");
    const GType type = gst_element_factory_get_element_type(factory);
    EXPECT_STREQ(g_type_name(type), "DravonVad");
    // Comparing the direct parent requires the splitter to derive from GstElement itself, not from
    // a transform base.
    EXPECT_EQ(g_type_parent(type), GST_TYPE_ELEMENT);

    std::vector<std::string> names;
    GstCaps* audio = gst_caps_from_string(kFloatMono);
    // Only sink and src appear among the class templates, both with float mono caps; src_nonspeech
    // is not among them.
    for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
        auto* t = static_cast<GstStaticPadTemplate*>(l->data);
        names.push_back(t->name_template);
        EXPECT_EQ(t->presence, GST_PAD_ALWAYS);
        GstCaps* caps = gst_static_caps_get(&t->static_caps);
        EXPECT_TRUE(gst_caps_is_equal(caps, audio)) << t->name_template;
        gst_caps_unref(caps);
    }
    gst_caps_unref(audio);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sink", "src"}));

    // An instance is needed to find src_nonspeech, since no class template declares it.
    GstElement* vad = gst_element_factory_create(factory, nullptr);
    ASSERT_NE(vad, nullptr);
    GstPad* nonspeech = gst_element_get_static_pad(vad, "src_nonspeech");
    ASSERT_NE(nonspeech, nullptr);
    EXPECT_EQ(GST_PAD_DIRECTION(nonspeech), GST_PAD_SRC);
    // A pad without a template would give ANY caps here and fail the equality check. So this also
    // proves the pad was made from a template with exactly these caps.
    GstCaps* cn = gst_pad_get_pad_template_caps(nonspeech);
    GstCaps* expected = gst_caps_from_string("audio/CN, width=(int)8, rate=(int)8000");
    EXPECT_TRUE(gst_caps_is_equal(cn, expected));
    gst_caps_unref(expected);
    gst_caps_unref(cn);
    gst_object_unref(nonspeech);
    gst_object_unref(vad);
    gst_object_unref(factory);

    // Looked up after an instance was created, so the category has been registered.
    GstDebugCategory* cat = _gst_debug_get_category("dravonvad");
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(gst_debug_category_get_description(cat), "VAD");
    EXPECT_EQ(gst_debug_category_get_color(cat), 0u);
    gst_object_unref(plugin);
}

// Minimal element types for the registration table.
void TestElementClassInit(gpointer klass, gpointer) {
    // Non-empty metadata let a factory of this test type be registered.
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test", "Test", "Test", "Test");
}
// A GType name can be registered once per process, so an existing type is reused when a getter
// runs again. The plain GstElement class and instance sizes mean the type adds no fields.
GType TestElementType(const char* name) {
    GType type = g_type_from_name(name);
    if (type == 0) {
        type = g_type_register_static_simple(GST_TYPE_ELEMENT, g_intern_string(name),
                                             sizeof(GstElementClass), TestElementClassInit,
                                             sizeof(GstElement), nullptr, GTypeFlags(0));
    }
    return type;
}
GType FirstType() {
    return TestElementType("RuvoRegistrationFirst");
}
GType NotAnElementType() {
    // G_TYPE_OBJECT is not a GstElement subtype, so registering a factory for it must fail.
    return G_TYPE_OBJECT;
}
GType ThirdType() {
    return TestElementType("RuvoRegistrationThird");
}

// The broken entry sits in the middle. The test checks that the first entry is registered and that
// the failure stops the loop before the third getter runs.
gboolean InitWithAFailure(GstPlugin* plugin) {
    static const RuvoFactory table[] = {{"ruvoregfirst", FirstType},
                                        {"ruvoregbroken", NotAnElementType},
                                        {"ruvoregthird", ThirdType}};
    // G_N_ELEMENTS yields 3, the table's length.
    return ruvo_register_factories(plugin, table, G_N_ELEMENTS(table));
}

TEST(PluginRegistration, StopsAtTheFirstFailure) {
    InitGstForTests();
    // gst_plugin_register_static returns the init function's result, so a FALSE from
    // ruvo_register_factories shows up here.
    EXPECT_FALSE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "ruvoregtest",
                                            "registration test", InitWithAFailure, "1.0",
                                            "Proprietary", "test", "test", "test"));
    GstElementFactory* first = gst_element_factory_find("ruvoregfirst");
    EXPECT_NE(first, nullptr);
    if (first != nullptr) {
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(first)), GST_RANK_NONE);
        gst_object_unref(first);
    }
    // A missing factory gives null, so there is nothing to unref.
    EXPECT_EQ(gst_element_factory_find("ruvoregbroken"), nullptr);
    EXPECT_EQ(gst_element_factory_find("ruvoregthird"), nullptr);
    // Only ThirdType registers this name, and lazily, so type id 0 shows its getter never ran in
    // this process.
    EXPECT_EQ(g_type_from_name("RuvoRegistrationThird"), 0u) << "not even asked for";
}

// File-name properties, through the detector's "dump-file": setting one
// closes the previous file (its lines are then on disk) and opens the new
// name at once, truncating it.
class FileProperty : public ::testing::Test {
protected:
    // Each test gets a fresh harness at 48 kHz float mono in and out, with the element enabled and
    // the level fixed at 7. Each pushed buffer then writes the known kLine.
    void SetUp() override {
        h_ = MakeHarness("ruvoqeltravad", RawCaps("F32", 48000, 1), RawCaps("F32", 48000, 1));
        g_object_set(h_->element, "enable", TRUE, "const-vad-level", 7, nullptr);
    }
    // A null name closes the current file without opening another, and Get then reports "(null)".
    void Set(const char* name) { g_object_set(h_->element, "dump-file", name, nullptr); }
    std::string Get() {
        gchar* name = nullptr;
        g_object_get(h_->element, "dump-file", &name, nullptr);
        // "(null)" stands for an unset property, so tests compare plain strings.
        std::string s = name != nullptr ? name : "(null)";
        g_free(name);
        return s;
    }
    void Buffer() {
        // 480 float samples are 10 ms at 48 kHz. The output is pulled and released so the harness
        // queue does not grow.
        ASSERT_EQ(gst_harness_push(h_.get(), BufferOf(std::vector<float>(480, 0.0f))), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h_.get()));
    }
    static void Write(const std::string& path, const std::string& text) {
        // Puts known content into a file before the element opens it.
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    // The exact line expected in the dump file for each buffer pushed with the SetUp settings.
    static constexpr char kLine[] = "99:99:99.999999999, 7\n";
    // Members are destroyed in reverse order, so the harness and the element's open file go before
    // the scratch folder is removed.
    ScratchDir dir_;
    Harness h_;
};

TEST_F(FileProperty, OpeningTruncatesAtOnce) {
    const std::string a = dir_.File("a.txt");
    Write(a, "old content\n");
    Set(a.c_str());
    // Empty straight after Set, before any buffer, so truncation happens when the file is opened.
    EXPECT_EQ(ReadFile(a), "");
    EXPECT_EQ(Get(), a);
}

TEST_F(FileProperty, SettingTheSameNameAgainTruncates) {
    const std::string a = dir_.File("a.txt");
    Set(a.c_str());
    Buffer();
    // Setting the same name closes and reopens the file, discarding the first buffer's line.
    Set(a.c_str());
    EXPECT_EQ(ReadFile(a), "");
    Buffer();
    Set(nullptr);
    // Only the line of the buffer pushed after reopening remains once the file is closed.
    EXPECT_EQ(ReadFile(a), kLine);
}

TEST_F(FileProperty, ANewNameClosesTheOldFile) {
    const std::string a = dir_.File("a.txt");
    const std::string b = dir_.File("b.txt");
    Set(a.c_str());
    Buffer();
    Buffer();
    Set(b.c_str());
    // Both lines are readable as soon as b is set, because closing a flushed them.
    EXPECT_EQ(ReadFile(a), std::string(kLine) + kLine);
    Buffer();
    Set(nullptr);
    EXPECT_EQ(ReadFile(b), kLine);
    // Switching to b and closing it leave a untouched.
    EXPECT_EQ(ReadFile(a), std::string(kLine) + kLine);
    EXPECT_EQ(Get(), "(null)");
}

TEST_F(FileProperty, AFileThatCannotBeOpenedIsSilentlyMissing) {
    const std::string bad = dir_.File("no/such/folder/a.txt");
    Set(bad.c_str());
    // The property keeps the name even though the open failed.
    EXPECT_EQ(Get(), bad);
    Buffer(); // nothing written, nothing reported
    // The folder does not exist, so no file can have been created.
    EXPECT_FALSE(g_file_test(bad.c_str(), G_FILE_TEST_EXISTS));
}

// A property id the element does not know changes nothing and gets GLib's
// invalid-property warning.
TEST(PluginRegistration, UnknownPropertyIdsWarnAndChangeNothing) {
    InitGstForTests();
    GstElement* vad = gst_element_factory_make("ruvoqeltravad", nullptr);
    ASSERT_NE(vad, nullptr);
    // A known starting value, checked after the bad calls.
    g_object_set(vad, "const-vad-level", 12, nullptr);
    // The real property's pspec is passed with foreign ids, so the warning names this property,
    // its type and the element type.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(vad), "const-vad-level");
    std::vector<std::string> warnings;
    // Collects warnings logged in the default domain instead of printing them. A captureless
    // lambda converts to the handler's function type.
    const guint handler = g_log_set_handler(
        nullptr, G_LOG_LEVEL_WARNING,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back(message);
        },
        &warnings);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_INT);
    g_value_set_int(&value, 99);
    // Calling the class hooks directly is the only way to hand the element ids it does not own,
    // since g_object_set resolves names to valid ids.
    G_OBJECT_GET_CLASS(vad)->set_property(G_OBJECT(vad), 42, &value, pspec);
    G_OBJECT_GET_CLASS(vad)->get_property(G_OBJECT(vad), 43, &value, pspec);
    // The handler is removed before the assertions, so later warnings go to the normal output.
    g_log_remove_handler(nullptr, handler);
    g_value_unset(&value);

    // One warning per bad call: one for set and one for get.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("invalid property id 42 for \"const-vad-level\" of type 'GParamInt' "
                               "in 'RuvoQeltraVad'"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("invalid property id 43"), std::string::npos) << warnings[1];
    gint level = 0;
    g_object_get(vad, "const-vad-level", &level, nullptr);
    // Still 12, so the 99 sent with id 42 was ignored.
    EXPECT_EQ(level, 12);
    gst_object_unref(vad);
}

} // namespace
