#pragma once
// The command families, one file each, that the dispatcher's table is made of.
#include <vector>

#include "app/bridge/command.hpp"

namespace vornu::bridge {

std::vector<Command> recording_commands();    // start and stop, consent
std::vector<Command> state_commands();        // bridge_state
std::vector<Command> caption_commands();      // captions for the page
std::vector<Command> meter_commands();        // set-up level meters
std::vector<Command> device_commands();       // device lists
std::vector<Command> mic_choice_commands();   // the microphone choice
std::vector<Command> audio_source_commands(); // the computer-audio source
std::vector<Command> mute_commands();
std::vector<Command> prompt_commands();
std::vector<Command> permission_commands();   // microphone permission, settings pages
std::vector<Command> page_setting_commands(); // page settings and app set-up
std::vector<Command> language_commands();     // language, sign-in, browser
std::vector<Command> local_update_commands(); // the update page's install
std::vector<Command> tour_commands();         // the product tour (app/windows/tour.cpp)
std::vector<Command> local_page_commands();    // status, the way back to the service, licences
std::vector<Command> local_string_commands();  // the pages' text table
std::vector<Command> local_consent_commands(); // consent, privacy policy and settings
std::vector<Command> local_sign_in_commands();
std::vector<Command> local_settings_commands(); // the settings page's view and changes
std::vector<Command> local_recording_commands(); // the recordings page
std::vector<Command> local_prompt_commands();    // the meeting prompt window
std::vector<Command> local_presence_commands();  // the recording presence and the muted hint

}  // namespace vornu::bridge
