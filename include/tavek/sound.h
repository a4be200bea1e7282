// The sound major: sound drivers register the minors they serve, and opens of the major
// reach the driver of the minor. Also the firmware loader drivers read their code with.
#pragma once

struct file_operations;
struct inode;
struct file;

constexpr int SOUND_MAJOR = 14;
// The largest firmware file a driver may load.
constexpr long FIRMWARE_MAX_BYTES = 131072;

extern "C" {
int register_sound_special(const file_operations* fops, int unit);
int register_sound_mixer(const file_operations* fops, int index);
int register_sound_midi(const file_operations* fops, int index);
int register_sound_dsp(const file_operations* fops, int index);
int register_sound_synth(const file_operations* fops, int index);
void unregister_sound_special(int unit);
void unregister_sound_mixer(int minor);
void unregister_sound_midi(int minor);
void unregister_sound_dsp(int minor);
void unregister_sound_synth(int minor);

// Reads file `name` into fresh virtual memory (*fp, freed with vfree); its length, or 0.
int mod_firmware_load(const char* name, char** fp);

int sound_core_open(inode* node, file* f);
void sound_core_exit();
}
