#include "input/TextureDecode.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <FreeImage.h>
#include <glog/logging.h>

#include "image/TgaToPng.h"
#include "input/RegularFile.h"
#include "input/TextureDecodeLog.h"

namespace QUVA {
namespace {

// Owns a FreeImage memory stream (FreeImage_CloseMemory).
struct FreeImageMemoryCloser {
    void operator()(FIMEMORY* m) const {
        if (m) FreeImage_CloseMemory(m);
    }
};
using FreeImageMemoryPtr = std::unique_ptr<FIMEMORY, FreeImageMemoryCloser>;

// ---------------------------------------------------------------------------------------------
// The decoder's own messages ("Premature end of JPEG file"), collected per thread while a decode
// runs. FreeImage has one process-wide message callback; messages of other work are dropped.

thread_local std::vector<std::string>* t_messages = nullptr;

void collectMessage(FREE_IMAGE_FORMAT, const char* message) {
    if (t_messages && message) t_messages->emplace_back(message);
}

class DecoderMessages {
public:
    DecoderMessages() {
        static std::once_flag installed;
        std::call_once(installed, [] { FreeImage_SetOutputMessage(&collectMessage); });
        previous_ = t_messages;
        t_messages = &messages_;
    }
    ~DecoderMessages() { t_messages = previous_; }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;
    const std::vector<std::string>& messages() const { return messages_; }

private:
    std::vector<std::string> messages_;
    std::vector<std::string>* previous_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// FreeImage reading from an opened file, so that the file checked to be regular is the one read.

unsigned readProc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}
unsigned writeProc(void*, unsigned, unsigned, fi_handle) { return 0; }
int seekProc(fi_handle handle, long offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}
long tellProc(fi_handle handle) { return std::ftell(static_cast<std::FILE*>(handle)); }

FreeImageIO fileIo() {
    FreeImageIO io;
    io.read_proc = &readProc;
    io.write_proc = &writeProc;
    io.seek_proc = &seekProc;
    io.tell_proc = &tellProc;
    return io;
}

// ---------------------------------------------------------------------------------------------
// Header sizes, read before any pixel is decoded.

struct Size {
    std::uint64_t width = 0, height = 0;
    unsigned bpp = 32;  // as the header says; 32 where it says nothing of the depth
    bool known = false;
};

unsigned little16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
std::uint32_t little32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The first bytes of the file; fewer when it is shorter.
std::size_t readStart(std::FILE* file, unsigned char* bytes, std::size_t count) {
    std::rewind(file);
    const std::size_t got = std::fread(bytes, 1, count, file);
    std::rewind(file);
    return got;
}

// GIF, DDS and TGA from their fixed headers (FreeImage cannot read these without the pixels); the
// others through FreeImage's header-only load.
Size headerSize(std::FILE* file, FREE_IMAGE_FORMAT format, bool tga) {
    Size size;
    unsigned char b[20];
    if (tga) {
        if (readStart(file, b, 18) == 18) size = {little16(b + 12), little16(b + 14), 32, true};
        return size;
    }
    if (format == FIF_GIF) {
        if (readStart(file, b, 10) == 10 && std::memcmp(b, "GIF", 3) == 0) size = {little16(b + 6), little16(b + 8), 32, true};
        return size;
    }
    if (format == FIF_DDS) {
        if (readStart(file, b, 20) == 20 && std::memcmp(b, "DDS ", 4) == 0) size = {little32(b + 16), little32(b + 12), 32, true};
        return size;
    }
    FreeImageIO io = fileIo();
    std::rewind(file);
    FreeImageBitmapPtr header(FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(file), FIF_LOAD_NOPIXELS));
    std::rewind(file);
    if (header) size = {FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get()), FreeImage_GetBPP(header.get()), true};
    return size;
}

// ---------------------------------------------------------------------------------------------
// Decoding and depth.

std::string lowerExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A conversion that yields an image replaces the old one; one that yields nothing keeps it.
void replaceIfConverted(FreeImageBitmapPtr& image, FIBITMAP* converted) {
    if (converted) image.reset(converted);
}

// True when some pixel of a 32-bit image is not fully opaque. Pixels of images that are not plain
// bitmaps (float or integer samples) cannot be read as colours and count as opaque.
bool hasTransparentPixel(FIBITMAP* image) {
    if (FreeImage_GetImageType(image) != FIT_BITMAP) return false;
    const unsigned width = FreeImage_GetWidth(image);
    const unsigned height = FreeImage_GetHeight(image);
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
        if (!row) continue;
        for (unsigned x = 0; x < width; ++x)
            if (row[4 * x + FI_RGBA_ALPHA] < 255) return true;
    }
    return false;
}

// Bytes of the bitmap that a decode of an image of this header makes first (rows of whole bytes,
// each padded to a multiple of 4).
std::uint64_t decodedBytes(const Size& size) {
    const std::uint64_t line = (size.width * size.bpp + 7) / 8;
    return (line + 3) / 4 * 4 * size.height;
}

// The decoded image by extension; null (after the error message when announced) when the format
// is refused, the image is too large or cannot be decoded.
FreeImageBitmapPtr decodeFile(const std::string& path, bool announce, const BeforePixels& beforePixels) {
    const std::string ext = lowerExtension(path);
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    if (ext == "jpg" || ext == "jpeg")
        format = FIF_JPEG;
    else if (ext == "png")
        format = FIF_PNG;
    else if (ext == "bmp")
        format = FIF_BMP;
    else if (ext == "dds")
        format = FIF_DDS;
    else if (ext == "gif")
        format = FIF_GIF;
    else if (ext == "tif")
        format = FIF_TIFF;
    else if (ext != "tga") {
        if (announce) TEXTURE_LOG(ERROR) << "unsoport image format :" << ext;
        return nullptr;
    }
    const bool tga = format == FIF_UNKNOWN;

    OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        if (announce) TEXTURE_LOG(ERROR) << "FreeImage_Load failed " << path;
        return nullptr;
    }

    // The size from the header: the pixels of a larger image are never decoded.
    const Size size = headerSize(opened.file.get(), tga ? FIF_TARGA : format, tga);
    if (size.known && size.width * size.height > kMaxTexturePixels) {
        if (announce)
            TEXTURE_LOG(ERROR) << "texture too large: " << path << " is " << size.width << " x " << size.height
                       << " pixels, more than " << kMaxTexturePixels << " (16384 x 16384)";
        return nullptr;
    }
    if (size.known && beforePixels) beforePixels(decodedBytes(size));

    DecoderMessages messages;
    FreeImageBitmapPtr image;
    if (!tga) {
        FreeImageIO io = fileIo();
        image.reset(FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(opened.file.get()), 0));
    } else {
        opened.file.reset();
        std::string png = tgaFileToPng(path);
        if (png.empty()) {
            if (announce) TEXTURE_LOG(ERROR) << "tga load failed " << path;
            return nullptr;
        }
        FreeImageMemoryPtr memory(
            FreeImage_OpenMemory(reinterpret_cast<BYTE*>(&png[0]), static_cast<DWORD>(png.size())));
        if (!memory) {
            if (announce) TEXTURE_LOG(ERROR) << "FreeImage_OpenMemory failed " << path;
            return nullptr;
        }
        image.reset(FreeImage_LoadFromMemory(FIF_PNG, memory.get(), 0));
    }
    if (!announce) return image;
    if (!image) {
        TEXTURE_LOG(ERROR) << "FreeImage_Load failed " << path;
        for (const std::string& m : messages.messages()) TEXTURE_LOG(ERROR) << m;  // the decoder's reason
        return nullptr;
    }
    // A damaged file that still decodes (a truncated JPEG: its missing rows come out grey).
    for (const std::string& m : messages.messages()) TEXTURE_LOG(WARNING) << "texture " << path << ": " << m;
    return image;
}

}  // namespace

void FreeImageBitmapDeleter::operator()(FIBITMAP* bitmap) const {
    if (bitmap) FreeImage_Unload(bitmap);
}

std::uint64_t bitmapBytes(FIBITMAP* bitmap) {
    if (!bitmap) return 0;
    return std::uint64_t(FreeImage_GetPitch(bitmap)) * FreeImage_GetHeight(bitmap) +
           std::uint64_t(FreeImage_GetColorsUsed(bitmap)) * sizeof(RGBQUAD);
}

FreeImageBitmapPtr decodeTexture(const std::string& path, DecodeLog log, const BeforePixels& beforePixels) {
    const bool announce = log == DecodeLog::Announce;
    FreeImageBitmapPtr image = decodeFile(path, announce, beforePixels);
    if (!image) return nullptr;

    // 16 bits per channel -> 8.
    unsigned bpp = FreeImage_GetBPP(image.get());
    if (bpp == 64) {
        if (announce) TEXTURE_LOG(INFO) << "file:" << path << " change to  32";
        replaceIfConverted(image, FreeImage_ConvertTo32Bits(image.get()));
    } else if (bpp == 48) {
        if (announce) TEXTURE_LOG(INFO) << "file:" << path << " change to  24";
        replaceIfConverted(image, FreeImage_ConvertTo24Bits(image.get()));
    }
    bpp = FreeImage_GetBPP(image.get());

    // An alpha channel that is opaque everywhere is dropped: 32-bit images are taken as transparent.
    if (bpp == 32 && !hasTransparentPixel(image.get())) {
        if (announce) TEXTURE_LOG(INFO) << "file:" << path << " change to  24";
        replaceIfConverted(image, FreeImage_ConvertTo24Bits(image.get()));
    }
    return image;
}

}  // namespace QUVA
