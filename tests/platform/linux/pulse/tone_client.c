/* A sound-server client that plays a sine through its own playback stream until it is
   ended or the server goes away: vantle_pulse_tone <server> <hz>. Each one is its own
   process, so a tap of its pid hears exactly it. */
#include <math.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <server> <hz>\n", argv[0]);
        return 2;
    }
    const double hz = atof(argv[2]);
    const pa_sample_spec ss = {PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = (uint32_t)pa_usec_to_bytes(250000, &ss); /* rides out a busy machine */
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)-1;
    attr.fragsize = (uint32_t)-1;
    int error = 0;
    pa_simple* s = pa_simple_new(argv[1], "vantle tone", PA_STREAM_PLAYBACK, NULL, "tone", &ss, NULL, &attr, &error);
    if (!s) {
        fprintf(stderr, "vantle_pulse_tone: %s\n", pa_strerror(error));
        return 1;
    }
    float block[480 * 2];
    unsigned long long n = 0;
    for (;;) {
        for (int i = 0; i < 480; ++i, ++n) {
            const float v = (float)(0.25 * sin(2.0 * M_PI * hz * (double)n / 48000.0));
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        if (pa_simple_write(s, block, sizeof block, &error) < 0) break;
    }
    pa_simple_free(s);
    return 0;
}
