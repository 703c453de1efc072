// MakeMovies.cpp — writes the movie tests' Ogg Theora files (a host program over the host's
// libtheora, libvorbis and libogg encoders, built and run at build time).
//
//   make-movies OUTDIR
//
// Every picture shows its frame number as eight vertical bars, most significant bit on the left:
// a set bit is white (luma 235), a clear one dark (luma 16); chroma is neutral.  A screenshot of
// the movie drawn at any size therefore tells which frame shows (KvMovieTest::ReadFrameNumber).
// The sound track, where there is one, is a 440 Hz sine at half scale, sounding for the first
// half of every second and silent for the second half, so a recording can be put beside the
// pictures.
#include <math.h>
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/vorbisenc.h>

namespace {

struct Page {
    double time;    // seconds at the page's end
    int stream;     // 0 video, 1 sound
    std::string bytes;
};

std::string PageBytes(const ogg_page& page) {
    return std::string(reinterpret_cast<const char*>(page.header), page.header_len) +
           std::string(reinterpret_cast<const char*>(page.body), page.body_len);
}

struct Spec {
    const char* name;
    int width, height;
    int fps;
    int frames;
    double soundSeconds;  // 0: no sound track
    int keyframeEvery;
};

bool MakeMovie(const std::string& folder, const Spec& s) {
    th_info ti;
    th_info_init(&ti);
    ti.frame_width = (s.width + 15) & ~15;
    ti.frame_height = (s.height + 15) & ~15;
    ti.pic_width = s.width;
    ti.pic_height = s.height;
    ti.pic_x = ((ti.frame_width - s.width) / 2) & ~1;
    ti.pic_y = ((ti.frame_height - s.height) / 2) & ~1;
    ti.fps_numerator = s.fps;
    ti.fps_denominator = 1;
    ti.aspect_numerator = 1;
    ti.aspect_denominator = 1;
    ti.colorspace = TH_CS_UNSPECIFIED;
    ti.pixel_fmt = TH_PF_420;
    ti.target_bitrate = 0;
    ti.quality = 48;
    ti.keyframe_granule_shift = 6;
    th_enc_ctx* td = th_encode_alloc(&ti);
    if (td == nullptr) return false;
    int every = s.keyframeEvery;
    th_encode_ctl(td, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &every, sizeof(every));

    std::vector<Page> headers[2], data;
    ogg_stream_state vs, as;
    ogg_stream_init(&vs, 0x4b56);
    ogg_stream_init(&as, 0x4b57);
    ogg_page og;
    ogg_packet op;
    th_comment tc;
    th_comment_init(&tc);
    bool first = true;
    while (th_encode_flushheader(td, &tc, &op) > 0) {
        ogg_stream_packetin(&vs, &op);
        if (first) {  // the first header alone on the stream's first page
            while (ogg_stream_pageout(&vs, &og) > 0) headers[0].push_back({0, 0, PageBytes(og)});
            first = false;
        }
    }
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    const bool sound = s.soundSeconds > 0;
    const int rate = 44100;
    if (sound) {
        vorbis_info_init(&vi);
        if (vorbis_encode_init_vbr(&vi, 2, rate, 0.2f) != 0) return false;
        vorbis_comment_init(&vc);
        vorbis_analysis_init(&vd, &vi);
        vorbis_block_init(&vd, &vb);
        ogg_packet h, hc, hcode;
        vorbis_analysis_headerout(&vd, &vc, &h, &hc, &hcode);
        ogg_stream_packetin(&as, &h);
        while (ogg_stream_pageout(&as, &og) > 0) headers[1].push_back({0, 1, PageBytes(og)});
        ogg_stream_packetin(&as, &hc);
        ogg_stream_packetin(&as, &hcode);
    }
    // The rest of both streams' headers before any data.
    while (ogg_stream_flush(&vs, &og) > 0) headers[0].push_back({0, 0, PageBytes(og)});
    while (sound && ogg_stream_flush(&as, &og) > 0) headers[1].push_back({0, 1, PageBytes(og)});

    // Pictures.
    const int fw = ti.frame_width, fh = ti.frame_height;
    std::vector<unsigned char> y(static_cast<size_t>(fw) * fh), u(static_cast<size_t>(fw / 2) * (fh / 2), 128),
        v(u.size(), 128);
    double lastVideo = 0;
    for (int f = 0; f < s.frames; ++f) {
        for (int row = 0; row < fh; ++row) {
            for (int col = 0; col < fw; ++col) {
                // Bars over the picture region; outside it, mid grey.
                int luma = 128;
                const int px = col - static_cast<int>(ti.pic_x);
                const int py = row - static_cast<int>(ti.pic_y);
                if (px >= 0 && px < s.width && py >= 0 && py < s.height) {
                    const int bit = 7 - px * 8 / s.width;
                    luma = (f >> bit) & 1 ? 235 : 16;
                }
                y[static_cast<size_t>(row) * fw + col] = static_cast<unsigned char>(luma);
            }
        }
        th_ycbcr_buffer buffer;
        buffer[0] = {fw, fh, fw, y.data()};
        buffer[1] = {fw / 2, fh / 2, fw / 2, u.data()};
        buffer[2] = {fw / 2, fh / 2, fw / 2, v.data()};
        if (th_encode_ycbcr_in(td, buffer) != 0) return false;
        while (th_encode_packetout(td, f == s.frames - 1, &op) > 0) {
            ogg_stream_packetin(&vs, &op);
            while (ogg_stream_pageout(&vs, &og) > 0) {
                const ogg_int64_t gp = ogg_page_granulepos(&og);
                if (gp >= 0) lastVideo = th_granule_time(td, gp);
                data.push_back({lastVideo, 0, PageBytes(og)});
            }
        }
    }
    while (ogg_stream_flush(&vs, &og) > 0) {
        const ogg_int64_t gp = ogg_page_granulepos(&og);
        if (gp >= 0) lastVideo = th_granule_time(td, gp);
        data.push_back({lastVideo, 0, PageBytes(og)});
    }

    // Sound.
    if (sound) {
        const long total = static_cast<long>(s.soundSeconds * rate);
        const long chunk = 1024;
        double lastSound = 0;
        auto drain = [&](bool flush) {
            while (vorbis_analysis_blockout(&vd, &vb) == 1) {
                vorbis_analysis(&vb, nullptr);
                vorbis_bitrate_addblock(&vb);
                while (vorbis_bitrate_flushpacket(&vd, &op)) {
                    ogg_stream_packetin(&as, &op);
                    while (ogg_stream_pageout(&as, &og) > 0) {
                        const ogg_int64_t gp = ogg_page_granulepos(&og);
                        if (gp >= 0) lastSound = vorbis_granule_time(&vd, gp);
                        data.push_back({lastSound, 1, PageBytes(og)});
                    }
                }
            }
            while (flush && ogg_stream_flush(&as, &og) > 0) {
                const ogg_int64_t gp = ogg_page_granulepos(&og);
                if (gp >= 0) lastSound = vorbis_granule_time(&vd, gp);
                data.push_back({lastSound, 1, PageBytes(og)});
            }
        };
        for (long at = 0; at < total; at += chunk) {
            const long n = total - at < chunk ? total - at : chunk;
            float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
            for (long i = 0; i < n; ++i) {
                const long sample = at + i;
                const bool on = (sample % rate) < rate / 2;
                const float value = on ? 0.5f * static_cast<float>(sin(2 * M_PI * 440.0 * sample / rate)) : 0.0f;
                buffer[0][i] = value;
                buffer[1][i] = value;
            }
            vorbis_analysis_wrote(&vd, static_cast<int>(n));
            drain(false);
        }
        vorbis_analysis_wrote(&vd, 0);
        drain(true);
    }

    // Pages in time order; the two streams interleave as a player reads them.
    std::stable_sort(data.begin(), data.end(),
                     [](const Page& a, const Page& b) { return a.time < b.time; });
    const std::string path = folder + "/" + s.name;
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    // Beginning-of-stream pages first, then the other header pages, then the data.
    for (int stream = 0; stream < 2; ++stream) {
        if (!headers[stream].empty()) fwrite(headers[stream][0].bytes.data(), 1, headers[stream][0].bytes.size(), out);
    }
    for (int stream = 0; stream < 2; ++stream) {
        for (size_t i = 1; i < headers[stream].size(); ++i) {
            fwrite(headers[stream][i].bytes.data(), 1, headers[stream][i].bytes.size(), out);
        }
    }
    for (const Page& p : data) fwrite(p.bytes.data(), 1, p.bytes.size(), out);
    const bool ok = fclose(out) == 0;

    th_encode_free(td);
    th_comment_clear(&tc);
    th_info_clear(&ti);
    ogg_stream_clear(&vs);
    ogg_stream_clear(&as);
    if (sound) {
        vorbis_block_clear(&vb);
        vorbis_dsp_clear(&vd);
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
    }
    return ok;
}

}  // namespace



int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make-movies OUTDIR\n");
        return 2;
    }
    const Spec specs[] = {
        // name               width height fps frames sound keyframes
        {"count.ogv", 160, 120, 30, 90, 0, 16},         // 3 s, no sound track
        {"count-sound.ogv", 160, 120, 30, 90, 3.0, 16}, // 3 s with a 3 s track
        {"odd.ogv", 37, 29, 10, 20, 0, 8},              // odd size, picture inside the frame
        {"short.ogv", 160, 120, 30, 30, 2.0, 16},       // 1 s of pictures, 2 s of sound
    };
    for (const Spec& s : specs) {
        if (!MakeMovie(argv[1], s)) {
            fprintf(stderr, "make-movies: %s failed\n", s.name);
            return 1;
        }
    }
    return 0;
}
