/* A stand-in for the speech engine with the same ten entry points, for the tests that
 * must show recognition (no real model can be had here). Its "model" is a folder with
 * two text files:
 *   vocabulary  one known word a line (vosk_model_find_word)
 *   tones       "<hertz> <text>" a line: a steady tone of that pitch, held for half a
 *               second, is heard as that text
 * A folder without "vocabulary" is not a model. Pitch is estimated from zero crossings.
 * fake_vosk_* entry points let the tests see what reached the engine. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))
#define MAX_LINES 32
#define MAX_TEXT 128

typedef struct {
    char words[MAX_LINES][MAX_TEXT];
    int word_count;
    double hertz[MAX_LINES];
    char texts[MAX_LINES][MAX_TEXT];
    int tone_count;
} FakeModel;

typedef struct {
    FakeModel* model;
    int tone;          /* index of the tone being heard, -1 none */
    long tone_samples; /* how long it has been heard */
    char result[MAX_TEXT + 32];
} FakeRecognizer;

static long g_accept_calls;
static long g_last_count;
static short g_last_chunk[65536];
static char g_last_grammar[1024];
static int g_log_level = 99;

FAKE_EXPORT long fake_vosk_accept_calls(void) { return g_accept_calls; }
FAKE_EXPORT const short* fake_vosk_last_chunk(long* count) {
    *count = g_last_count;
    return g_last_chunk;
}
FAKE_EXPORT const char* fake_vosk_last_grammar(void) { return g_last_grammar; }
FAKE_EXPORT int fake_vosk_log_level(void) { return g_log_level; }

static void chomp(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = 0;
}

FAKE_EXPORT void vosk_set_log_level(int level) { g_log_level = level; }

FAKE_EXPORT void* vosk_model_new(const char* path) {
    char file[4096];
    char line[256];
    snprintf(file, sizeof file, "%s/vocabulary", path);
    FILE* f = fopen(file, "r");
    if (!f) return NULL;
    FakeModel* m = calloc(1, sizeof *m);
    while (m->word_count < MAX_LINES && fgets(line, sizeof line, f)) {
        chomp(line);
        if (line[0]) snprintf(m->words[m->word_count++], MAX_TEXT, "%.100s", line);
    }
    fclose(f);
    snprintf(file, sizeof file, "%s/tones", path);
    f = fopen(file, "r");
    if (f) {
        while (m->tone_count < MAX_LINES && fgets(line, sizeof line, f)) {
            chomp(line);
            char* space = strchr(line, ' ');
            if (!space) continue;
            *space = 0;
            m->hertz[m->tone_count] = atof(line);
            snprintf(m->texts[m->tone_count++], MAX_TEXT, "%.100s", space + 1);
        }
        fclose(f);
    }
    return m;
}

FAKE_EXPORT void vosk_model_free(void* model) { free(model); }

FAKE_EXPORT int vosk_model_find_word(void* model, const char* word) {
    FakeModel* m = model;
    for (int i = 0; i < m->word_count; ++i)
        if (strcmp(m->words[i], word) == 0) return i;
    return -1;
}

FAKE_EXPORT void* vosk_recognizer_new_grm(void* model, float rate, const char* grammar) {
    if (rate != 16000.0f || grammar == NULL || grammar[0] != '[') return NULL;
    snprintf(g_last_grammar, sizeof g_last_grammar, "%s", grammar);
    FakeRecognizer* r = calloc(1, sizeof *r);
    r->model = model;
    r->tone = -1;
    return r;
}

FAKE_EXPORT int vosk_recognizer_accept_waveform_s(void* recognizer, const short* data, int count) {
    FakeRecognizer* r = recognizer;
    ++g_accept_calls;
    g_last_count = count < 65536 ? count : 65536;
    memcpy(g_last_chunk, data, (size_t)g_last_count * sizeof(short));
    long crossings = 0;
    int loud = 0;
    for (int i = 0; i < count; ++i) {
        if (abs(data[i]) > 500) loud = 1;
        if (i > 0 && ((data[i - 1] < 0) != (data[i] < 0))) ++crossings;
    }
    double hertz = count > 0 ? crossings / 2.0 / (count / 16000.0) : 0;
    int tone = -1;
    for (int i = 0; loud && i < r->model->tone_count; ++i)
        if (fabs(hertz - r->model->hertz[i]) <= r->model->hertz[i] * 0.05) tone = i;
    if (tone != r->tone) {
        r->tone = tone;
        r->tone_samples = 0;
    }
    r->result[0] = 0;
    if (tone < 0) return 0;
    r->tone_samples += count;
    if (r->tone_samples < 8000) return 0;
    snprintf(r->result, sizeof r->result, "%.127s", r->model->texts[tone]);
    r->tone = -1;
    r->tone_samples = 0;
    return 1;
}

FAKE_EXPORT const char* vosk_recognizer_result(void* recognizer) {
    FakeRecognizer* r = recognizer;
    static __thread char out[MAX_TEXT + 64];
    snprintf(out, sizeof out, "{\"text\" : \"%.127s\"}", r->result);
    return out;
}

FAKE_EXPORT const char* vosk_recognizer_partial_result(void* recognizer) {
    (void)recognizer;
    return "{\"partial\" : \"\"}";
}

#ifndef FAKE_VOSK_LACKS_RESET
FAKE_EXPORT void vosk_recognizer_reset(void* recognizer) {
    FakeRecognizer* r = recognizer;
    r->tone = -1;
    r->tone_samples = 0;
}
#endif

FAKE_EXPORT void vosk_recognizer_free(void* recognizer) { free(recognizer); }
