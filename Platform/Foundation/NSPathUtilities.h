#pragma once
// Where the application keeps its own files (the platform's documents folder).

#include <filesystem>

// The application-data folder, created (private to the user) when missing. By default
// $XDG_DATA_HOME/TRVLiveStreaming, or ~/.local/share/TRVLiveStreaming.
std::filesystem::path NSDocumentsDirectory();

// Replaces the folder for this process (tests, embedding applications); an empty path
// restores the default. The standard user defaults follow the change.
void NSSetDocumentsDirectory(const std::filesystem::path& directory);

// Creates the missing folders of `dir`, each readable by the user only (folders that exist keep
// their modes). True when `dir` is a folder afterwards.
bool NSCreatePrivateDirectories(const std::filesystem::path& dir);
