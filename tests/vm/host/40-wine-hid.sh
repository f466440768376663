# Host side of the step of the same name, sourced by scripts/vm-test.sh with $root (the
# initramfs tree), $work, $kernel_version, $source_dir and $build_dir set, and qemu_args and
# vm_memory to add to. QX_WINDOWS_BUILD_DIR names another Windows build directory. Returns non-zero, with the reason on stderr, when the step cannot be prepared;
# vm-test then leaves the step out.
#
# What the VM gets:
# - the host's /usr, read-only over 9p: wine and every library it loads, as installed here;
# - the Windows programs and the DLLs they load, read-only over 9p (/win);
# - a wine prefix made here for this run, read-write over 9p, with wine's HID bus set to read
#   /dev/hidraw* itself (winebus "Enable SDL"=0: otherwise only the SDL bus runs, which knows
#   game controllers only; "DisableUdevd"=1: the VM has no udevd, and only this mode watches
#   /dev with inotify and so sees a receiver plugged in later) and the null graphics driver
#   (no top-level window can be made headless without one);
# - the virtio and 9p modules, loaded by the step in dependency order.

wine_step_prepare() {
    # The Windows build beside the Linux one, as scripts/test.sh names it.
    local windows_build=${QX_WINDOWS_BUILD_DIR:-$build_dir-windows}
    local wine64=/usr/lib/wine/wine64
    local wineserver
    wineserver=$(readlink -f "$(command -v wineserver 2>/dev/null || echo /usr/lib/wine/wineserver)")
    if [ ! -x "$wine64" ] || [ ! -x "$wineserver" ]; then
        echo "wine64 is not installed (scripts/windows-deps.sh installs it)." >&2
        return 1
    fi
    if [ ! -f "$windows_build/build.ninja" ]; then
        local prefix
        prefix=$("$source_dir/scripts/windows-deps.sh" | tail -n 1) || return 1
        cmake -S "$source_dir" -B "$windows_build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake" \
            -DQX_WINDOWS_DEPS="$prefix" -DQX_BUILD_BENCHMARKS=OFF >&2 || return 1
    fi
    local programs=(qx-wine-hid-check)
    # qxlink.exe when this Windows build can make it.
    ninja -C "$windows_build" -t targets all | grep -q '^qxlink: ' && programs+=(qxlink)
    if ! ninja -C "$windows_build" "${programs[@]}" >&2; then
        [ ${#programs[@]} -gt 1 ] || return 1
        echo "qxlink.exe could not be built for Windows; the step runs without it." >&2
        programs=(qx-wine-hid-check)
        ninja -C "$windows_build" qx-wine-hid-check >&2 || return 1
    fi

    # The programs and, transitively, every DLL they import that is not wine's own.
    local win=$work/win
    mkdir -p "$win"
    local deps_prefix
    deps_prefix=$(sed -n 's/^QX_WINDOWS_DEPS:PATH=//p' "$windows_build/CMakeCache.txt")
    local search=("$windows_build" "$deps_prefix/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix
        /usr/x86_64-w64-mingw32/lib)
    local queue=() program file dll found
    for program in "${programs[@]}"; do
        file=$(find "$windows_build" -name "$program.exe" -type f | head -n 1)
        [ -n "$file" ] || { echo "$program.exe was not found in $windows_build." >&2; return 1; }
        cp "$file" "$win/"
        queue+=("$win/$program.exe")
    done
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        for dll in $(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
            [ -e "$win/$dll" ] && continue
            found=$(find "${search[@]}" -maxdepth 3 -iname "$dll" -type f 2>/dev/null | head -n 1)
            # Not found: a system DLL, which wine provides.
            [ -n "$found" ] || continue
            cp "$found" "$win/$dll"
            queue+=("$win/$dll")
        done
    done

    # A fresh prefix with the HID bus options, written to disk before the VM starts.
    local prefix_dir=$work/wineprefix
    (
        export WINEPREFIX=$prefix_dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
        "$wine64" wineboot -i >/dev/null 2>&1 &&
            "$wine64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f &&
            "$wine64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v DisableUdevd /t REG_DWORD /d 1 /f &&
            "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f &&
            "$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
        local made=$?
        "$wineserver" -k 2>/dev/null
        "$wineserver" -w 2>/dev/null
        exit $made
    ) >/dev/null || { echo "The wine prefix could not be prepared." >&2; return 1; }

    local module file_name list=()
    for module in $(for wanted in virtio_pci 9pnet_virtio 9p; do
        modprobe -S "$kernel_version" --show-depends "$wanted" 2>/dev/null
    done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++'); do
        file_name=$(basename "$module")
        file_name=${file_name%%.ko*}
        case $module in
            *.ko) cp "$module" "$root/modules/$file_name.ko" ;;
            *.ko.xz) xz -dc "$module" >"$root/modules/$file_name.ko" ;;
            *.ko.zst) zstd -qdc "$module" >"$root/modules/$file_name.ko" ;;
            *) echo "The module file $module has an unknown format." >&2; return 1 ;;
        esac
        list+=("$file_name")
    done
    [ ${#list[@]} -gt 0 ] || { echo "The kernel's virtio and 9p modules were not found." >&2; return 1; }
    printf '%s\n' "${list[@]}" >"$root/qx/wine-modules.list"
    printf 'WINE64=%s\nWINESERVER=%s\n' "$wine64" "$wineserver" >"$root/qx/wine.env"

    qemu_args+=(
        -virtfs "local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on"
        -virtfs "local,path=$win,mount_tag=win,security_model=none,readonly=on"
        -virtfs "local,path=$prefix_dir,mount_tag=wineprefix,security_model=none")
    [ "$vm_memory" -ge 2048 ] || vm_memory=2048
}

wine_step_prepare
