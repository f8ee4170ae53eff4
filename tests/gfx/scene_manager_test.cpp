// The scene manager's stack rules and handler order.
#include <gtest/gtest.h>
#include <gui/modules/scene_manager.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records handler calls in g_calls and compares that list, and the manager's stack, with what each
// step should cause. The four scenes use handlers made from templates, whose number N marks the
// scene in the record. The fixture clears the record and allocates a manager for each test; a test
// that frees the manager itself must set m_ to null, or TearDown would free it again.
std::vector<std::string> g_calls;
// What the event handlers answer; with false, the manager acts on a back event itself.
bool g_handled = true;

template <int N>
void enter(void*) {
    g_calls.push_back("enter" + std::to_string(N));
}
template <int N>
void leave(void*) {
    g_calls.push_back("exit" + std::to_string(N));
    // A death test runs in a child process whose g_calls is lost, so the call also goes to stderr,
    // where the test can match it.
    fprintf(stderr, "exit%d\n", N);
}
template <int N>
bool event(const SceneManagerEvent* e, void*) {
    // Written as scene, type and number: custom event 7 sent to scene 2 reads event2:0:7.
    g_calls.push_back("event" + std::to_string(N) + ":" + std::to_string(e->type) + ":" +
                      std::to_string(e->event));
    return g_handled;
}

// The last field is the size of the scene's data block in bytes; with 0 there is no block, and
// asking for it gives null.
const Scene kScene0 = {enter<0>, leave<0>, event<0>, 0};
const Scene kScene1 = {enter<1>, leave<1>, event<1>, 16};
const Scene kScene2 = {enter<2>, leave<2>, event<2>, 0};
const Scene kScene3 = {enter<3>, leave<3>, event<3>, 4};
SceneArray kScenes[] = {&kScene0, &kScene1, &kScene2, &kScene3};

class Scenes : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        g_handled = true;
        m_ = scene_manager_alloc(kScenes, 4, nullptr);
    }
    void TearDown() override {
        if (m_) scene_manager_free(m_);
    }
    SceneManager* m_ = nullptr;
};

TEST_F(Scenes, EmptyManagerAnswersAndCallsNothing) {
    EXPECT_EQ(0xFFFFFFFFu, scene_manager_get_current_scene_id(m_));
    EXPECT_FALSE(scene_manager_handle_custom_event(m_, 0));
    EXPECT_FALSE(scene_manager_replace_current_scene(m_, 1));
    EXPECT_EQ(0u, scene_manager_get_stack_depth(m_));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Scenes, NextScenesEntersOnlyTheLast) {
    scene_manager_next_scene(m_, 0);
    g_calls.clear();
    uint32_t ids[] = {1, 2, 3};
    scene_manager_next_scenes(m_, ids, 3);
    // Scenes 1 and 2 go onto the stack without any of their handlers running.
    EXPECT_EQ((std::vector<std::string>{"exit0", "enter3"}), g_calls);
    EXPECT_EQ(4u, scene_manager_get_stack_depth(m_));
    EXPECT_EQ(3u, scene_manager_get_current_scene_id(m_));
    for (uint32_t id : {0u, 1u, 2u}) EXPECT_TRUE(scene_manager_has_previous_scene(m_, id));
    EXPECT_FALSE(scene_manager_has_previous_scene(m_, 3));
}

TEST_F(Scenes, ReplaceKeepsDepthAndEventsGoToCurrent) {
    scene_manager_next_scene(m_, 0);
    EXPECT_TRUE(scene_manager_replace_current_scene(m_, 2));
    EXPECT_EQ(1u, scene_manager_get_stack_depth(m_));
    g_handled = false;
    EXPECT_FALSE(scene_manager_handle_custom_event(m_, 7));
    EXPECT_EQ((std::vector<std::string>{"enter0", "exit0", "enter2", "event2:0:7"}), g_calls);
}

TEST_F(Scenes, FreeLeavesTheCurrentSceneOnce) {
    scene_manager_next_scene(m_, 1);
    g_calls.clear();
    scene_manager_free(m_);
    m_ = nullptr;
    EXPECT_EQ((std::vector<std::string>{"exit1"}), g_calls);
}

TEST_F(Scenes, DataBlocksPerScene) {
    scene_manager_next_scene(m_, 0);
    EXPECT_EQ(nullptr, scene_manager_get_scene_data(m_, 0));
    // Scene 1 has to be on the stack before its data can be asked for.
    scene_manager_replace_current_scene(m_, 1);
    uint8_t* data = static_cast<uint8_t*>(scene_manager_get_scene_data(m_, 1));
    ASSERT_NE(nullptr, data);
    for (int i = 0; i < 16; i++) EXPECT_EQ(0, data[i]);
}

TEST_F(Scenes, StackGrowsFrom16ByDoubling) {
    scene_manager_next_scene(m_, 0);
    EXPECT_EQ(16u, scene_manager_get_stack_capacity(m_));
    // One scene is already there, so the sixteenth push makes 17 and no longer fits in 16.
    for (int i = 0; i < 16; i++) scene_manager_next_scene(m_, 2);
    EXPECT_EQ(17u, scene_manager_get_stack_depth(m_));
    EXPECT_EQ(32u, scene_manager_get_stack_capacity(m_));
}

TEST_F(Scenes, BackwardNavigation) {
    uint32_t ids[] = {0, 1, 2, 1, 3};
    scene_manager_next_scenes(m_, ids, 5);
    g_calls.clear();
    // The stack is 0, 1, 2, 1, 3 with 3 current. The search goes down from there and drops what
    // lies above the match, leaving 0, 1, 2, 1.
    EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m_, 1));
    EXPECT_EQ(4u, scene_manager_get_stack_depth(m_));  // the nearer 1
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m_, 3));
    g_handled = false;
    EXPECT_TRUE(scene_manager_handle_back_event(m_));  // unhandled: goes back
    EXPECT_EQ(2u, scene_manager_get_current_scene_id(m_));
    EXPECT_EQ((std::vector<std::string>{"exit3", "enter1", "event1:1:0", "exit1", "enter2"}),
              g_calls);
}

using ScenesDeath = Scenes;
TEST_F(ScenesDeath, MisuseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scene_manager_next_scene(m_, 0);
    // Four scenes give the ids 0 to 3, so 4 is out of range.
    uint32_t ids[] = {1, 4};
    // The exit handler has run and 1 was pushed before 4 is refused.
    EXPECT_DEATH(scene_manager_next_scenes(m_, ids, 2), "exit0(.|\n)*toka_check failed");
    // Scene 1 is not on the stack here: the push above took place in a child process.
    EXPECT_DEATH(scene_manager_get_scene_data(m_, 1), "toka_check failed");
    EXPECT_DEATH(scene_manager_replace_current_scene(m_, 4), "toka_check failed");
    EXPECT_DEATH(scene_manager_alloc(kScenes, 0, nullptr), "toka_check failed");
}

}  // namespace
