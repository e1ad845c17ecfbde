# bash completion for quenfix: options; after -o a folder; else folders and
# the files quenfix reads, by extension.
_quenfix() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
    -o | --output)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help -v --version -a --autoadjust --keepcolors --balance --keeptones --strength --region= --deflicker
            -o --output --overwrite --skipexisting --jpg --jp2 --png --bmp --tif --webp --heic
            --avif -r --resize --rotate90 --rotate180 --rotate270 --flipx --flipy --autorotate
            --noexif --depth8 --srgb -R --recursive -q --quality -t --threads -s --silent --quiet -V --verbose --test --report= --record= --apply= --watchdog= --" \
            -- "$cur"))
        return
    fi
    local IFS=$'\n' x
    local files=($(compgen -d -- "$cur"))
    for x in $(compgen -f -- "$cur"); do
        case ${x,,} in
        *.bmp | *.jpg | *.jpeg | *.jpe | *.png | *.tif | *.tiff | *.webp | *.heic | *.heif | \
            *.hif | *.avif | *.jp2 | *.jpf | *.jpx | *.jpc | *.j2k | *.j2c | *.pnm | *.pgm | \
            *.ppm | *.pbm | *.ras | *.mif | *.pgx | *.dng | *.cr2 | *.cr3 | *.crw | *.nef | *.nrw | \
            *.arw | *.srf | *.sr2 | *.orf | *.raf | *.rw2 | *.rwl | *.pef | *.srw | *.x3f | *.3fr | \
            *.erf | *.kdc | *.dcr | *.mrw | *.mos | *.iiq | *.mef | *.raw | *.gpr)
            files+=("$x") ;;
        esac
    done
    COMPREPLY=("${files[@]}")
}
complete -o filenames -F _quenfix quenfix
